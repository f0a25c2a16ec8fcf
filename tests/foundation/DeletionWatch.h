#pragma once

// Tells whether an object allocated with operator new has been deleted: the
// test executable's global operator delete reports addresses under watch.
class CDeletionWatch
{
public:
    explicit CDeletionWatch(const void* object);
    ~CDeletionWatch();

    CDeletionWatch(const CDeletionWatch&) = delete;
    CDeletionWatch& operator=(const CDeletionWatch&) = delete;

    bool Deleted() const;
};
