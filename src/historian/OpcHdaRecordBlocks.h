#pragma once

#include "foundation/OpcSynchObject.h"
#include "historian/OpcHdaBridge.h"
#include "historian/OpcHdaRecordSeries.h"

#include <vector>

// COpcHdaRecordBlocks
//
// The blocks a record series gathers a read in, kept once a read is done for
// the reads after it, up to the blocks of the longest read: memory the process
// touches for the first time costs a page fault a page, which for a long read
// costs more than copying its records. One process-wide set, safe to use from
// every reading thread.
class COpcHdaRecordBlocks
{
public:
    static constexpr size_t RECORDS = COpcHdaRecordSeries::BLOCK_RECORDS;
    // Enough for the most records a read may keep, and the page it is joining.
    static constexpr size_t KEPT = (OpcHdaFetchLimits::MAX_RECORDS_PER_READ + RECORDS - 1) / RECORDS + 8;

    static COpcHdaRecordBlocks& Instance();

    // A block of RECORDS records, its contents undefined; std::bad_alloc when
    // there is no memory for one.
    OpcHdaSeriesRecord* Take();

    // Keeps the block for a later read, or frees it when enough are kept.
    void Give(OpcHdaSeriesRecord* block) noexcept;

private:
    COpcHdaRecordBlocks();

    COpcSynchObject m_lock;
    std::vector<OpcHdaSeriesRecord*> m_kept;  // room for KEPT from the start
};
