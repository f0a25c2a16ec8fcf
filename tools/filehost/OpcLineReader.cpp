/*
 * Serves lines out of a sliding window over the file: Next searches the buffer for a line end and
 * calls Fill for more bytes when it finds none. The file offset of the buffer's first byte moves
 * along with the window, so that each position in it can be turned into a file offset to seek to
 * later. Open has to succeed before Seek or Next.
 */
#include "OpcLineReader.h"

#include <cstring>

namespace
{
    const size_t kChunk = 64 * 1024;
}

bool COpcFileHandle::OpenForReading(const std::wstring& path)
{
    Close();
    m_handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    return IsOpen();
}

void COpcFileHandle::Close()
{
    if (IsOpen()) CloseHandle(m_handle);
    m_handle = INVALID_HANDLE_VALUE;
}

bool COpcLineReader::Open(const std::wstring& path)
{
    m_failed = false;
    if (!m_file.OpenForReading(path)) return false;
    if (m_buffer.empty()) m_buffer.resize(kChunk);
    return Seek(0);
}

bool COpcLineReader::Seek(ULONGLONG offset)
{
    m_begin = m_end = 0;
    m_bufferOffset = offset;
    m_atEnd = false;
    LARGE_INTEGER distance;
    distance.QuadPart = static_cast<LONGLONG>(offset);
    // A failure sticks: only Open clears the flag, so after a read error each later Seek returns
    // false too.
    if (!SetFilePointerEx(m_file.Get(), distance, nullptr, FILE_BEGIN)) m_failed = true;
    return !m_failed;
}

// Moves the unread bytes to the front and appends what the file has next.
bool COpcLineReader::Fill()
{
    if (m_atEnd || m_failed) return false;
    if (m_begin > 0)
    {
        std::memmove(m_buffer.data(), m_buffer.data() + m_begin, m_end - m_begin);
        m_bufferOffset += m_begin;
        m_end -= m_begin;
        m_begin = 0;
    }
    // A line that fills the buffer doubles it, from 64 KiB upwards. Next drops a line once more
    // than 1 MiB of it is buffered, so growth ends at 2 MiB.
    if (m_end == m_buffer.size()) m_buffer.resize(m_buffer.size() * 2);
    DWORD read = 0;
    const DWORD wanted = static_cast<DWORD>(m_buffer.size() - m_end);
    if (!ReadFile(m_file.Get(), m_buffer.data() + m_end, wanted, &read, nullptr))
    {
        m_failed = true;
        return false;
    }
    if (read == 0) m_atEnd = true;
    m_end += read;
    return read != 0;
}

bool COpcLineReader::Next(OpcLine& line)
{
    bool tooLong = false;
    for (size_t scanned = m_begin;;)
    {
        const char* found = static_cast<const char*>(
            std::memchr(m_buffer.data() + scanned, '\n', m_end - scanned));
        const size_t length = (found != nullptr ? static_cast<size_t>(found - m_buffer.data()) : m_end) - m_begin;
        if (found == nullptr && length > kMaxLineLength)
        {
            // Too long to keep: drop what is buffered and look for the line's end.
            tooLong = true;
            m_bufferOffset += m_end;
            m_begin = m_end = 0;
            scanned = 0;
            if (!Fill()) return false;
            continue;
        }
        if (found == nullptr)
        {
            // Fill may move the unread bytes to the front, so what has been searched is kept as a
            // length, not as an index; the search resumes behind it.
            const size_t before = m_end - m_begin;
            if (Fill())
            {
                scanned = m_begin + before;
                continue;
            }
            // Bytes left over at the end of the file are the last line, without a line end.
            if (m_failed || m_end == m_begin) return false;  // nothing left
        }
        // Computed from the present m_begin, since Fill may have moved the line after its length
        // was taken.
        const size_t end = m_begin + length;
        line.offset = m_bufferOffset + m_begin;
        line.tooLong = tooLong;
        size_t textLength = length;
        if (textLength > 0 && m_buffer[m_begin + textLength - 1] == '\r') --textLength;
        line.text = tooLong ? std::string_view() : std::string_view(m_buffer.data() + m_begin, textLength);
        m_begin = (found != nullptr) ? end + 1 : end;
        return true;
    }
}
