#pragma once

#include "processing/OpcHdaValueBuffer.h"
#include "processing/OpcHdaGoodIndex.h"

#include <vector>

// COpcHdaBoundaryView
//
// Before every interval of a processed read the boundary adjustment moves the
// earliest value at or before the request's lower end to lo + 1 tick and the
// latest value at or after its upper end to hi - 1 tick (remove, then insert in
// time order). Done on the array that is O(N) per interval. This view leaves the
// buffer untouched and describes the adjusted order instead: after f front moves
// and e back moves the logical sequence is, in original indices,
//
//   [f, A)            unmoved values <= lo, then the run already at lo + 1
//   [0, f)            the moved front values, stamped lo + 1
//   [A, S)            the untouched middle (identity)
//   N-1 down to N-e   the moved back values, stamped hi - 1
//   [S, N-e)          unmoved values >= hi
//
// with A the first index after lo + 1 and S the first index at or after hi. When
// lo + 1 == hi - 1 both kinds of moved values share one run and alternate in the
// order they were moved. Mapping an index is O(1) (a few segments), so a step and
// every access cost O(1) and the summary is kept with amortised O(1) pointers.
class COpcHdaBoundaryView
{
public:
    struct Summary
    {
        LONGLONG firstTime;
        LONGLONG lastTime;
        LONG firstGood;
        LONG lastGood;
    };

    // Back to the identity over a buffer of the given size.
    void Reset(LONG count);

    bool IsAdjusted() const { return m_front > 0 || m_back > 0; }

    // Starts adjusting for the request range [lo, hi] (hi - lo >= 2).
    void Begin(const COpcHdaValueBuffer& buffer, LONGLONG lo, LONGLONG hi);
    bool IsBegun() const { return m_begun; }

    // One adjustment step (what the literal algorithm does before one interval).
    void Advance(const COpcHdaValueBuffer& buffer);

    // The four summary fields of the adjusted sequence.
    Summary Summarize(const COpcHdaValueBuffer& buffer);

    // Original index of logical index i (0 <= i < count).
    LONG Physical(LONG i) const
    {
        if (i >= m_identityLo && i < m_identityHi) return i;
        return Locate(i).Physical(i);
    }

    // Timestamp of logical index i (0 <= i < count).
    LONGLONG Time(LONG i, const LONGLONG* times) const
    {
        if (i >= m_identityLo && i < m_identityHi) return times[i];
        const Segment& segment = Locate(i);
        return segment.stamped ? segment.time : times[segment.Physical(i)];
    }

    // The nearest good entry from logical index i (0 <= i < count) in logical
    // direction step (-1: at or before, +1: at or after); -1 when there is none.
    // Each segment is one stored run, so the index answers for a whole segment at
    // once: O(segments) whatever the distance.
    LONG NearestGood(LONG i, LONG step, const COpcHdaGoodIndex& good) const;

private:
    // A run of logical indices [begin, end) mapped to original index offset + i
    // (forward) or offset - i (reversed), optionally with one timestamp for all.
    struct Segment
    {
        LONG begin;
        LONG end;
        LONG offset;
        bool reversed;
        bool stamped;
        LONGLONG time;

        LONG Physical(LONG i) const { return reversed ? offset - i : offset + i; }
        LONG Logical(LONG physical) const { return reversed ? offset - physical : physical - offset; }

        // The nearest good entry from logical i up to the segment's end in
        // direction step; -1 when the segment has none there.
        LONG NearestGood(LONG i, LONG step, const COpcHdaGoodIndex& good) const;
    };

    const Segment& Locate(LONG i) const;
    void Rebuild();
    void AddSegment(LONG length, LONG offset, bool reversed, bool stamped, LONGLONG time);
    void AddMovedFront(LONG first, LONG length);
    void AddMovedBack(LONG first, LONG length);

    LONG FirstGood(const COpcHdaValueBuffer& buffer);
    LONG LastGood(const COpcHdaValueBuffer& buffer);

    LONG m_count = 0;
    bool m_begun = false;
    LONGLONG m_lowTime = 0;    // lo + 1
    LONGLONG m_highTime = 0;   // hi - 1
    LONG m_lowCount = 0;       // P: values at or before lo
    LONG m_lowRunEnd = 0;      // A: first index after lo + 1
    LONG m_highStart = 0;      // S: first index at or after hi
    LONG m_front = 0;          // f
    LONG m_back = 0;           // e
    LONG m_identityLo = 0;
    LONG m_identityHi = 0;
    std::vector<Segment> m_segments;

    // Good-entry bookkeeping in original indices (-1 or an end marker when none).
    LONG m_goodLowFirst = -1;   // first good in [0, A)
    LONG m_goodLowLast = -1;    // last good in [0, A)
    LONG m_goodUnmovedLow = 0;  // first good in [f, A), A when none
    LONG m_goodMovedFrontLast = -1;  // last good in [0, f)
    LONG m_goodMidFirst = -1;   // first good in [A, S)
    LONG m_goodMidLast = -1;    // last good in [A, S)
    LONG m_goodHighFirst = -1;  // first good in [S, N)
    LONG m_goodHighLast = -1;   // last good in [S, N)
    LONG m_goodUnmovedHigh = 0; // last good in [S, N - e), S - 1 when none
    LONG m_goodMovedBackLow = -1;    // smallest good in [N - e, N)
};
