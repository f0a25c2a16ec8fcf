#include "historian/OpcHdaRecordBlocks.h"

#include <new>

COpcHdaRecordBlocks& COpcHdaRecordBlocks::Instance()
{
    // Never destroyed: a read still running while the process ends may give
    // its blocks back; the process's end frees them.
    static COpcHdaRecordBlocks* blocks = new COpcHdaRecordBlocks();
    return *blocks;
}

COpcHdaRecordBlocks::COpcHdaRecordBlocks()
{
    m_kept.reserve(KEPT);
}

OpcHdaSeriesRecord* COpcHdaRecordBlocks::Take()
{
    {
        COpcLock lock(m_lock);
        if (!m_kept.empty())
        {
            OpcHdaSeriesRecord* block = m_kept.back();
            m_kept.pop_back();
            return block;
        }
    }
    return new OpcHdaSeriesRecord[RECORDS];
}

void COpcHdaRecordBlocks::Give(OpcHdaSeriesRecord* block) noexcept
{
    if (block == nullptr) return;
    {
        COpcLock lock(m_lock);
        // The room was reserved up front: keeping a block never allocates.
        if (m_kept.size() < KEPT)
        {
            m_kept.push_back(block);
            return;
        }
    }
    delete[] block;
}
