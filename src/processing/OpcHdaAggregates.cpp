/*
 * Holds the fixed table of aggregates and serves it in three ways: as the table itself, as a
 * lookup by id, and as copies the caller owns. Counting and lookup both walk the rows until they
 * meet id 0. Copy sizes its arrays from that count and hands them over only after every string has
 * been duplicated.
 */
#include "processing/OpcHdaAggregates.h"

#include "foundation/OpcTaskArray.h"
#include "foundation/OpcTextCopy.h"

#include <objbase.h>

namespace
{
    // Id 0 is reserved for the last row: a real row with that id would hide all rows after it, and
    // without the terminator the loops below would run past the end of the array.
    const OpcHdaAggregateInfo CATALOGUE[] = {
        {1, L"Interpolative", L"Do not retrieve an aggregate. This is used for retrieving interpolated values."},
        {2, L"Total", L"Retrieve the totalized value (time integral) of the data over the resample interval."},
        {3, L"Average", L"Retrieve the average data over the resample interval."},
        {4, L"Time Average", L"Retrieve the time weighted average data over the resample interval."},
        {5, L"Count", L"Retrieve the number of raw values over the resample interval."},
        {6, L"Standard Deviation", L"Retrieve the standard deviation over the resample interval."},
        {7, L"Minimum Actual Time",
         L"Retrieve the minimum value in the resample interval and the timestamp of the minimum value."},
        {8, L"Minimum", L"Retrieve the minimum value in the resample interval."},
        {9, L"Maximum Actual Time",
         L"Retrieve the maximum value in the resample interval and the timestamp of the maximum value."},
        {10, L"Maximum", L"Retrieve the maximum value in the resample interval."},
        {11, L"Start",
         L"Retrieve the value at the beginning of the resample interval. The time stamp is the time stamp of the "
         L"beginning of the interval."},
        {12, L"End",
         L"Retrieve the value at the end of the resample interval. The timestamp is the time stamp of the end of "
         L"the interval."},
        {13, L"Delta", L"Retrieve the difference between the first and last value in the interval."},
        {14, L"Regression Line Slope", L"Retrieve the slope of the regression line over the resample interval."},
        {15, L"Regression Line Constant",
         L"Retrieve the intercept of the regression line over the resample interval. This is the value of the "
         L"regression line at the start of the interval."},
        {16, L"Regression Line Error",
         L"Retrieve the standard deviation of the regression line over the resample interval."},
        {17, L"Variance", L"Retrieve the variance over the sample interval ."},
        {18, L"Range", L"Retrieve the difference between the minimum and maximum value over the sample interval."},
        {19, L"Duration Good",
         L"Retrieve the duration (in seconds) of time in the interval during which the data is good."},
        {20, L"Duration Bad",
         L"Retrieve the duration (in seconds) of time in the interval during which the data is bad."},
        {21, L"Percent Good",
         L"Retrieve the percent of data (1 equals 100 percent) in the interval which has good quality."},
        {22, L"Percent Bad",
         L"Retrieve the percent of data (1 equals 100 percent) in the interval which has bad quality."},
        {23, L"Worst Quality", L"Retrieve the worst quality of data in the interval."},
        {24, L"Annotations", L"Retrieve the number of annotations in the interval."},
        {0, nullptr, nullptr},
    };
}

const OpcHdaAggregateInfo* COpcHdaAggregates::GetCatalogue()
{
    // This is the static table itself, valid for as long as the module is loaded, so callers must
    // not free it.
    return CATALOGUE;
}

DWORD COpcHdaAggregates::GetCount()
{
    // Counting on each call keeps the result in step with the table when rows are added. With ids
    // 1 to 24 in place, the walk stops at index 24, where the id is 0.
    DWORD count = 0;
    while (CATALOGUE[count].id != 0) ++count;
    return count;
}

const OpcHdaAggregateInfo* COpcHdaAggregates::Find(DWORD id)
{
    // The terminator is tested before the comparison, so Find(0) gives null and not the end row.
    // Find(25) passes all 24 rows and also gives null. The search does not depend on the rows
    // being sorted.
    for (const OpcHdaAggregateInfo* row = CATALOGUE; row->id != 0; ++row)
    {
        if (row->id == id) return row;
    }
    return nullptr;
}

HRESULT COpcHdaAggregates::Copy(DWORD* count, DWORD** ids, LPWSTR** names, LPWSTR** descriptions)
{
    // All four pointers are checked before the first write, so a call refused with E_POINTER
    // changes none of the outputs.
    if (count == nullptr || ids == nullptr || names == nullptr || descriptions == nullptr) return E_POINTER;
    *count = 0;
    *ids = nullptr;
    *names = nullptr;
    *descriptions = nullptr;

    const DWORD rows = GetCount();
    COpcTaskArray<DWORD> idArray(rows);
    COpcTaskArray<LPWSTR> nameArray(rows);
    COpcTaskArray<LPWSTR> descriptionArray(rows);
    for (DWORD i = 0; i < rows; ++i)
    {
        // One index serves all three arrays, which keeps them parallel: for i = 2 they receive 3,
        // "Average" and its description.
        idArray[i] = CATALOGUE[i].id;
        // The owners free what is made so far when a copy throws.
        nameArray[i] = OpcCopyText(CATALOGUE[i].name);
        descriptionArray[i] = OpcCopyText(CATALOGUE[i].description);
    }
    *count = rows;
    *ids = idArray.Detach();
    *names = nameArray.Detach();
    *descriptions = descriptionArray.Detach();
    // The caller now owns the arrays and strings, and must free each string before the array that
    // holds its pointer.
    return S_OK;
}
