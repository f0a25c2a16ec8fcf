#pragma once

#include <windows.h>
#include <oleauto.h>

#include "opchda.h"

#include <memory>
#include <vector>

// COpcHdaBrowseFilter
//
// One attribute filter of a browser: the client's attribute ID and operator,
// its value converted to the attribute's declared data type, and the verdict
// on the filter (S_OK when accepted; browsing ignores rejected filters).
class COpcHdaBrowseFilter
{
public:
    explicit COpcHdaBrowseFilter(DWORD attributeId)
        : m_attributeId(attributeId), m_operator(OPCHDA_EQUAL), m_result(S_OK)
    {
        ::VariantInit(&m_value);
    }
    ~COpcHdaBrowseFilter() { ::VariantClear(&m_value); }

    COpcHdaBrowseFilter(const COpcHdaBrowseFilter&) = delete;
    COpcHdaBrowseFilter& operator=(const COpcHdaBrowseFilter&) = delete;

    DWORD GetAttributeId() const { return m_attributeId; }
    OPCHDA_OPERATORCODES GetOperator() const { return m_operator; }
    const VARIANT& GetValue() const { return m_value; }
    HRESULT GetResult() const { return m_result; }
    bool IsAccepted() const { return SUCCEEDED(m_result); }

    void SetOperator(OPCHDA_OPERATORCODES op) { m_operator = op; }
    VARIANT& GetValue() { return m_value; }
    void Reject(HRESULT reason)
    {
        ::VariantClear(&m_value);
        m_result = reason;
    }

private:
    DWORD m_attributeId;
    OPCHDA_OPERATORCODES m_operator;
    VARIANT m_value;
    HRESULT m_result;
};

// A browser's filters, owned by the list.
typedef std::vector<std::unique_ptr<COpcHdaBrowseFilter>> COpcHdaBrowseFilterList;
