#pragma once

// Reads a file line by line from any byte offset, through a buffer, so that a
// read seeks to where its values start instead of scanning the file. Lines
// end with "\n" or "\r\n"; the last line may lack its end.

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

// An open file handle, closed with its owner.
class COpcFileHandle
{
public:
    COpcFileHandle() = default;
    explicit COpcFileHandle(HANDLE handle) : m_handle(handle) {}
    ~COpcFileHandle() { Close(); }
    COpcFileHandle(const COpcFileHandle&) = delete;
    COpcFileHandle& operator=(const COpcFileHandle&) = delete;

    // Opens for reading; writers, renames and deletions by others go on meanwhile.
    bool OpenForReading(const std::wstring& path);
    void Close();
    bool IsOpen() const { return m_handle != INVALID_HANDLE_VALUE; }
    HANDLE Get() const { return m_handle; }

private:
    HANDLE m_handle = INVALID_HANDLE_VALUE;
};

struct OpcLine
{
    std::string_view text;  // without the line end; valid until the next read
    ULONGLONG offset = 0;   // of the line's first byte
    bool tooLong = false;   // longer than the reader takes: text is empty
};

class COpcLineReader
{
public:
    // Lines longer than this are skipped (reported as too long).
    static constexpr size_t kMaxLineLength = 1 << 20;

    bool Open(const std::wstring& path);
    bool IsOpen() const { return m_file.IsOpen(); }
    // The next line is the one starting at offset.
    bool Seek(ULONGLONG offset);
    // False at the end of the file or on a read error (Failed() tells).
    bool Next(OpcLine& line);
    bool Failed() const { return m_failed; }

private:
    bool Fill();

    COpcFileHandle m_file;
    std::vector<char> m_buffer;
    size_t m_begin = 0;          // first unread byte in the buffer
    size_t m_end = 0;            // end of the valid bytes
    ULONGLONG m_bufferOffset = 0; // file offset of m_buffer[0]
    bool m_atEnd = false;
    bool m_failed = false;
};
