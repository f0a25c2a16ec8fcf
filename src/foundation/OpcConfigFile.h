#pragma once

#include <windows.h>

#include "foundation/OpcSelfRegInfo.h"
#include "foundation/OpcSharedString.h"
#include "foundation/OpcXmlDocument.h"
#include "foundation/OpcXmlElement.h"

// The configuration file beside the host executable, as the server process
// reads it: a document whose root element is <Configuration>, whose
// attributes are options and whose SelfRegInfo section names the server.
// Anything else is refused with a phrase that says what is wrong, and the
// file is then never written: it may not be ours.
class COpcConfigFile
{
public:
    static const WCHAR kRootName[];

    // False when the file cannot name a server: GetProblem() then says why,
    // as a phrase that follows the file's path ("does not exist", ...). A
    // usable file has a whole section, or is an empty <Configuration> that
    // RecordSelfRegInfo may complete.
    bool Load(const COpcSharedString& path);

    const COpcSharedString& GetPath() const { return m_path; }
    const COpcSharedString& GetProblem() const { return m_problem; }
    COpcXmlElement GetRoot() const { return m_document.GetRoot(); }

    // True when the file's section was read whole into GetSelfRegInfo().
    bool HasSelfRegInfo() const { return m_hasSelfRegInfo; }
    const COpcSelfRegInfo& GetSelfRegInfo() const { return m_selfRegInfo; }

    // Writes the identity as the section of an empty <Configuration> and saves
    // the file, so that the next start finds it. False, writing nothing, for
    // any other document, or when the save fails.
    bool RecordSelfRegInfo(const COpcSelfRegInfo& info);

private:
    bool Refuse(const COpcSharedString& problem);
    bool DescribeLoadFailure();
    bool IsEmptyConfiguration() const;

    COpcXmlDocument m_document;
    COpcSharedString m_path;
    COpcSharedString m_problem;
    COpcSelfRegInfo m_selfRegInfo;
    bool m_hasSelfRegInfo = false;
    bool m_empty = false;
};
