#pragma once

class COpcXmlElement;

// IOpcXmlSerialize
//
// Objects that can reset themselves and read or write themselves as one XML
// element. Read and Write return whether the element was handled.
class IOpcXmlSerialize
{
public:
    virtual ~IOpcXmlSerialize() = default;

    // Sets every member to its default.
    virtual void Init() = 0;

    // Releases owned storage, then Init.
    virtual void Clear() = 0;

    virtual bool Read(COpcXmlElement& element) = 0;
    virtual bool Write(COpcXmlElement& element) = 0;
};
