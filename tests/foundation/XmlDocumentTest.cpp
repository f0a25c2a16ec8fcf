/*
 * Checks the XML document, element and attribute wrappers by driving them over small documents
 * that are written to disk, parsed and queried. Most tests load a literal through the fixture,
 * take the root element and walk from there with child lookups, then compare names, text,
 * attributes and namespaces as wide strings. Tests of changes that must persist save the document,
 * load it into a second wrapper and query that one, so the expectations hold for the written file
 * and not just for the tree in memory. Failure cases expect null wrappers, empty strings, false or
 * an error code.
 */
#include "foundation/OpcXmlDocument.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

// The option map as the module keeps it.
using OptionMap = COpcStringMap<COpcSharedString>;

// Used both to create the section and as the expected value after the reload, so the two cannot
// drift apart.
const WCHAR kOpcNamespace[] = L"http://opcfoundation.org/webservices/XMLDA/1.0/";

// {2D1F3A5E-7B9C-4E0A-8F21-3C4D5E6F7A8B}
const GUID kSampleGuid = {0x2D1F3A5E, 0x7B9C, 0x4E0A, {0x8F, 0x21, 0x3C, 0x4D, 0x5E, 0x6F, 0x7A, 0x8B}};

// Turns a null character pointer into an empty string, so EXPECT_EQ compares contents and not
// addresses. A comparison with L"" therefore cannot tell a null string from an empty one.
std::wstring Text(const COpcSharedString& text)
{
    const WCHAR* chars = text;
    return chars != nullptr ? std::wstring(chars) : std::wstring();
}

// Every test works on files of its own under the temporary directory and removes them.
class XmlDocumentTest : public ::testing::Test
{
protected:
    // Google Test runs this even when an ASSERT has ended the test body early. Some recorded paths
    // were never created or appear twice; DeleteFileW just fails for those and the result is
    // ignored.
    void TearDown() override
    {
        for (const std::wstring& path : m_files) DeleteFileW(path.c_str());
    }

    // Builds a path and records it for removal, but creates no file. That lets a test use it for a
    // file that must not exist, or as the target of a Save.
    COpcSharedString TempPath(const WCHAR* name)
    {
        WCHAR directory[MAX_PATH];
        GetTempPathW(MAX_PATH, directory);
        // The process id keeps test processes that run at the same time from overwriting each
        // other's files. GetTempPathW ends the directory with a backslash, so none is added here.
        std::wstring path = std::wstring(directory) + L"opcxml-" + std::to_wstring(GetCurrentProcessId()) + L"-" + name;
        m_files.push_back(path);
        return COpcSharedString(path.c_str());
    }

    // Writes the bytes as given, with no conversion or byte order mark. Reusing a name within a
    // test overwrites the earlier file, because of CREATE_ALWAYS.
    COpcSharedString WriteFile(const WCHAR* name, const std::string& content)
    {
        COpcSharedString path = TempPath(name);
        HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        // EXPECT and not ASSERT, because an ASSERT returns without a value and so does not compile
        // in a function that returns a string.
        EXPECT_NE(INVALID_HANDLE_VALUE, file);
        // The Win32 call needs this counter because no OVERLAPPED structure is passed. The call is
        // written with :: because the member of the same name would otherwise hide it.
        DWORD written = 0;
        ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
        // The file was opened with share mode 0, so it must be closed before a document can open
        // it for loading.
        CloseHandle(file);
        return path;
    }

    // Loads the text as a document, asserting that it loads.
    void LoadText(COpcXmlDocument& document, const std::string& content)
    {
        // Each call writes the same doc.xml. A second document in one test replaces the file of
        // the first, which has already been parsed by then; saving the first to its default name
        // would overwrite the second's file.
        COpcSharedString path = WriteFile(L"doc.xml", content);
        // A failed ASSERT leaves only this helper, not the calling test, which goes on with a
        // document that did not load.
        ASSERT_TRUE(document.Load(path));
    }

private:
    std::vector<std::wstring> m_files;
};

TEST_F(XmlDocumentTest, LoadFailsCleanlyForFilesThatAreMissingOrNotADocument)
{
    struct Case
    {
        const WCHAR* name;
        const char* content;  // null: no such file
    };
    // Each content fails for a different reason: no file, a mismatched end tag, input that stops
    // inside an attribute value, zero bytes, a declaration without a root element, and text
    // outside any element.
    const Case cases[] = {
        {L"missing.xml", nullptr},
        {L"broken.xml", "<a><b></a>"},
        {L"unterminated.xml", "<root attr=\"1"},
        {L"empty.xml", ""},
        {L"noroot.xml", "<?xml version=\"1.0\"?>"},
        {L"text.xml", "just text"},
    };
    for (const Case& c : cases)
    {
        // Message prints a null pointer as "(null)", so the missing file case can be traced as
        // well.
        SCOPED_TRACE(testing::Message() << "file " << c.content);
        const COpcSharedString path = c.content != nullptr ? WriteFile(c.name, c.content) : TempPath(c.name);
        COpcXmlDocument document;
        EXPECT_FALSE(document.Load(path));
        // After a failed load no half-built DOM document stays behind in the wrapper.
        EXPECT_EQ(nullptr, document.GetInterface());
        EXPECT_TRUE(document.GetRoot().IsNull());
        EXPECT_TRUE(document.GetDefaultFileName().IsEmpty());
        // The empty path asks for the default file name, and the failed load has set none.
        EXPECT_FALSE(document.Save(COpcSharedString()));
    }
}

TEST_F(XmlDocumentTest, AFailedLoadReleasesTheEarlierDocument)
{
    COpcXmlDocument document;
    LoadText(document, "<root/>");
    // Taken before the second load, so that the name can be compared afterwards.
    const COpcSharedString loadedFrom = document.GetDefaultFileName();
    ASSERT_FALSE(document.GetRoot().IsNull());

    EXPECT_FALSE(document.Load(WriteFile(L"broken.xml", "<root>")));
    EXPECT_TRUE(document.GetRoot().IsNull());
    // The tree is gone but the name stays: a failed load does not replace it with broken.xml, nor
    // clear it.
    EXPECT_EQ(Text(loadedFrom), Text(document.GetDefaultFileName()));
}

TEST_F(XmlDocumentTest, ReadAttributesMapsEveryRootAttributeAndEmptiesTheMapFirst)
{
    COpcXmlDocument document;
    LoadText(document, "<Config ServerWrapper=\"TRUE\" AllowEveryoneAccess=\"false\"/>");
    COpcXmlElement root = document.GetRoot();
    EXPECT_EQ(L"Config", Text(root.GetName()));

    OptionMap options;
    // An entry the document does not have. It must be gone after the read, which shows that the
    // map is emptied and not merged into.
    options[COpcSharedString(L"Stale")] = COpcSharedString(L"x");
    EXPECT_EQ(2u, root.ReadAttributes(options));
    EXPECT_EQ(L"TRUE", Text(options[COpcSharedString(L"ServerWrapper")]));
    EXPECT_EQ(L"false", Text(options[COpcSharedString(L"AllowEveryoneAccess")]));
    // Uses count, because operator[] would insert the missing key.
    EXPECT_EQ(0u, options.count(COpcSharedString(L"Stale")));

    COpcXmlDocument emptyRoot;
    LoadText(emptyRoot, "<Config/>");
    // The map still holds the entries of the first document here, so a result of 0 shows that it
    // is emptied even when there is nothing to read.
    EXPECT_EQ(0u, emptyRoot.GetRoot().ReadAttributes(options));
}

TEST_F(XmlDocumentTest, FindChildMatchesTheExactNodeNameOfChildElementsInDocumentOrder)
{
    COpcXmlDocument document;
    // Several near misses stand before the first real match: a comment containing the name, an
    // element with a prefix and one in lower case. Two elements match exactly, and their n
    // attribute tells which one was returned.
    LoadText(document,
             "<root xmlns:x=\"urn:x\">text<!-- SelfRegInfo --><x:SelfRegInfo/>"
             "<selfreginfo/><SelfRegInfo n=\"1\"><Inner/></SelfRegInfo><SelfRegInfo n=\"2\"/></root>");
    COpcXmlElement root = document.GetRoot();

    OptionMap attributes;
    root.FindChild(COpcSharedString(L"SelfRegInfo")).ReadAttributes(attributes);
    EXPECT_EQ(L"1", Text(attributes[COpcSharedString(L"n")]));
    // The node name includes the prefix, so the prefixed element is found under its full name and
    // not under SelfRegInfo.
    EXPECT_FALSE(root.FindChild(COpcSharedString(L"x:SelfRegInfo")).IsNull());
    EXPECT_TRUE(root.FindChild(COpcSharedString(L"Inner")).IsNull());  // children only, not descendants
    EXPECT_TRUE(root.FindChild(COpcSharedString(L"SELFREGINFO")).IsNull());
    EXPECT_TRUE(root.FindChild(COpcSharedString()).IsNull());
}

TEST_F(XmlDocumentTest, TextAndGuidTextRoundTrip)
{
    COpcXmlDocument document;
    LoadText(document, "<root><Name>  Plant historian </Name><AppID>{not-a-guid}</AppID></root>");
    COpcXmlElement root = document.GetRoot();
    COpcXmlElement name = root.FindChild(COpcSharedString(L"Name"));
    EXPECT_EQ(L"Plant historian", Text(name.GetText()));  // the DOM's text property trims
    // Characters that are markup in XML go in as plain text and must come back unchanged, not be
    // parsed as a tag or an entity.
    ASSERT_TRUE(name.SetText(COpcSharedString(L"Line <2> & more")));
    EXPECT_EQ(L"Line <2> & more", Text(name.GetText()));

    // Starts with a real value, so that GUID_NULL after the failed read proves the output was
    // reset and not merely left untouched.
    GUID guid = kSampleGuid;
    COpcXmlElement appId = root.FindChild(COpcSharedString(L"AppID"));
    EXPECT_FALSE(appId.GetText(guid));
    EXPECT_EQ(GUID_NULL, guid);

    ASSERT_TRUE(appId.SetText(kSampleGuid));
    // The GUID is written in the registry form, with braces and upper-case digits.
    EXPECT_EQ(L"{2D1F3A5E-7B9C-4E0A-8F21-3C4D5E6F7A8B}", Text(appId.GetText()));
    EXPECT_TRUE(appId.GetText(guid));
    EXPECT_EQ(kSampleGuid, guid);

    // The same digits as the sample. The variable holds the sample again from the read above, so
    // this failure must also reset it.
    ASSERT_TRUE(appId.SetText(COpcSharedString(L"2D1F3A5E-7B9C-4E0A-8F21-3C4D5E6F7A8B")));  // no braces
    EXPECT_FALSE(appId.GetText(guid));
    EXPECT_EQ(GUID_NULL, guid);
}

TEST_F(XmlDocumentTest, NamespacesAreInheritedAndLookedUpThroughTheAncestors)
{
    COpcXmlDocument document;
    LoadText(document,
             "<r:root xmlns:r=\"urn:r\" xmlns:p=\"urn:p\"><child><p:leaf/></child><p:top/>"
             "<d:other xmlns:d=\"urn:d\" xmlns=\"urn:default\"><plain/></d:other></r:root>");
    COpcXmlElement root = document.GetRoot();
    COpcXmlElement child = root.FindChild(COpcSharedString(L"child"));
    COpcXmlElement leaf = child.FindChild(COpcSharedString(L"p:leaf"));
    COpcXmlElement top = root.FindChild(COpcSharedString(L"p:top"));
    COpcXmlElement plain = root.FindChild(COpcSharedString(L"d:other")).FindChild(COpcSharedString(L"plain"));

    EXPECT_EQ(L"urn:r", Text(child.GetNamespace()));  // no namespace of its own: the parent's
    EXPECT_EQ(L"urn:p", Text(leaf.GetNamespace()));
    EXPECT_EQ(L"urn:default", Text(plain.GetNamespace()));

    // The elements are held by pointer to the locals above, which outlive the table.
    struct Lookup
    {
        COpcXmlElement* at;
        const WCHAR* prefix;
        const WCHAR* expected;
    };
    // The search starts at the element itself and goes upwards: for r at leaf it passes leaf and
    // child and ends at the root's declaration. An empty prefix asks for the default namespace,
    // and a prefix without a declaration gives an empty string.
    const Lookup lookups[] = {
        {&root, L"r", L"urn:r"},  {&root, L"p", L"urn:p"},          {&leaf, L"p", L"urn:p"},
        {&leaf, L"r", L"urn:r"},  {&plain, L"d", L"urn:d"},         {&plain, L"", L"urn:default"},
        {&leaf, L"unbound", L""}, {&root, L"d", L""},  // declared below the root only
    };
    for (const Lookup& lookup : lookups)
    {
        EXPECT_EQ(lookup.expected, Text(lookup.at->LookupNamespace(COpcSharedString(lookup.prefix))))
            << "prefix " << testing::PrintToString(std::wstring(lookup.prefix));
    }

    struct PrefixCase
    {
        COpcXmlElement* at;
        const WCHAR* namespaceUri;
        const WCHAR* expected;
    };
    // All of these can be answered from what the document already declares, which the attribute
    // count after the loop relies on.
    const PrefixCase prefixes[] = {
        {&leaf, L"urn:p", L"p"},  // its own namespace
        {&top, L"urn:r", L"r"},   // the namespace of an ancestor
        {&root, L"urn:p", L"p"},  // a declaration on the element
        {&plain, L"urn:d", L"d"},
        {&leaf, L"urn:r", L""},   // child has no namespace, takes its parent's, and has no prefix
        {&plain, L"", L""},       // no namespace needs no prefix
    };
    for (const PrefixCase& c : prefixes)
    {
        EXPECT_EQ(c.expected, Text(c.at->GetPrefix(COpcSharedString(c.namespaceUri))))
            << "namespace " << testing::PrintToString(std::wstring(c.namespaceUri));
    }
    OptionMap declarations;
    // Namespace declarations count as attributes. The two are xmlns:r and xmlns:p; a prefix
    // generated by a lookup above would have made it three.
    EXPECT_EQ(2u, root.ReadAttributes(declarations));  // nothing was declared on the way
}

TEST_F(XmlDocumentTest, GetPrefixDeclaresAnUnknownNamespaceOnTheRoot)
{
    COpcXmlDocument document;
    LoadText(document, "<root><a><b/></a></root>");
    COpcXmlElement root = document.GetRoot();
    COpcXmlElement b = root.FindChild(COpcSharedString(L"a")).FindChild(COpcSharedString(L"b"));

    // Nothing in the document declares the namespace, so a prefix is made up from s and a number
    // counting from 0. The request comes from b, yet the declaration lands on the root, where the
    // whole tree can see it.
    EXPECT_EQ(L"s0", Text(b.GetPrefix(COpcSharedString(L"urn:first"))));
    EXPECT_EQ(L"s1", Text(b.GetPrefix(COpcSharedString(L"urn:second"))));
    // A repeated request finds the existing declaration and gives s0 again, not s2.
    EXPECT_EQ(L"s0", Text(root.GetPrefix(COpcSharedString(L"urn:first"))));  // now declared
    EXPECT_EQ(L"urn:second", Text(b.LookupNamespace(COpcSharedString(L"s1"))));

    OptionMap attributes;
    EXPECT_EQ(2u, root.ReadAttributes(attributes));
    EXPECT_EQ(L"urn:first", Text(attributes[COpcSharedString(L"xmlns:s0")]));

    // The declarations survive a save and a reload.
    const COpcSharedString saved = TempPath(L"prefixes.xml");
    ASSERT_TRUE(document.Save(saved));
    COpcXmlDocument reloaded;
    ASSERT_TRUE(reloaded.Load(saved));
    EXPECT_EQ(L"urn:second", Text(reloaded.GetRoot().LookupNamespace(COpcSharedString(L"s1"))));
}

TEST_F(XmlDocumentTest, AddChildTakesTheDefaultNamespaceAndReplacesAChildOfTheSameName)
{
    COpcXmlDocument document;
    LoadText(document, "<root xmlns=\"urn:default\"><Keep>keep</Keep></root>");
    COpcXmlElement root = document.GetRoot();

    COpcXmlElement first = root.AddChild(COpcSharedString(L"Vendor"));
    ASSERT_FALSE(first.IsNull());
    first.SetText(COpcSharedString(L"one"));
    // Adding the same name again does not return the existing child: the new element takes its
    // place, and the text "one" goes with the old one.
    COpcXmlElement second = root.AddChild(COpcSharedString(L"Vendor"));
    second.SetText(COpcSharedString(L"two"));

    EXPECT_EQ(L"Vendor", Text(second.GetName()));
    EXPECT_EQ(L"urn:default", Text(second.GetNamespace()));
    EXPECT_EQ(L"two", Text(root.FindChild(COpcSharedString(L"Vendor")).GetText()));
    // The text of an element joins the text of its descendants in document order. A leftover first
    // Vendor would give "keeponetwo", and a wrong position "twokeep".
    EXPECT_EQ(L"keeptwo", Text(root.GetText()));  // one Vendor only, after Keep
    EXPECT_TRUE(root.AddChild(COpcSharedString()).IsNull());
}

TEST_F(XmlDocumentTest, AddChildOutsideADefaultNamespaceAddsAnUnqualifiedChild)
{
    // The root's own prefix is no default namespace: the child takes none, and no
    // declaration of an empty namespace is written (it would not be well-formed).
    COpcXmlDocument document;
    LoadText(document, "<o:root xmlns:o=\"urn:opc\"/>");
    COpcXmlElement root = document.GetRoot();
    COpcXmlElement child = root.AddChild(COpcSharedString(L"Item"));
    ASSERT_FALSE(child.IsNull());
    EXPECT_EQ(L"Item", Text(child.GetName()));
    OptionMap declarations;
    // The one attribute is the xmlns:o declaration from the source text.
    EXPECT_EQ(1u, root.ReadAttributes(declarations));

    const COpcSharedString saved = TempPath(L"unqualified.xml");
    ASSERT_TRUE(document.Save(saved));
    COpcXmlDocument reloaded;
    // Loading the saved file again is the proof that the output is well-formed.
    ASSERT_TRUE(reloaded.Load(saved));
    EXPECT_FALSE(reloaded.GetRoot().FindChild(COpcSharedString(L"Item")).IsNull());
}

// Flattens the attributes to name=value strings in the order the element lists them, so that one
// comparison covers names, values and order.
std::vector<std::wstring> AttributeTexts(const COpcXmlElement& element)
{
    std::vector<std::wstring> texts;
    for (const COpcXmlAttribute& attribute : element.GetAttributes())
    {
        texts.push_back(Text(attribute.GetName()) + L"=" + Text(attribute.GetValue()));
    }
    return texts;
}

TEST_F(XmlDocumentTest, GetAttributesListsAttributesInDocumentOrder)
{
    COpcXmlDocument document;
    LoadText(document, "<root Z=\"1\" A=\"2\" M=\"&lt;3&gt;\"/>");
    // Entities arrive decoded, so &lt;3&gt; reads as <3>. The outer parentheses keep the macro
    // from splitting its arguments at the commas inside the braces.
    EXPECT_EQ((std::vector<std::wstring>{L"Z=1", L"A=2", L"M=<3>"}), AttributeTexts(document.GetRoot()));
}

TEST_F(XmlDocumentTest, SetAttributeReplacesAnAttributeOfTheSameName)
{
    COpcXmlDocument document;
    LoadText(document, "<root A=\"1\" B=\"2\"/>");
    COpcXmlElement root = document.GetRoot();

    COpcXmlAttribute set = root.SetAttribute(COpcSharedString(L"A"), COpcSharedString(L"changed"));
    EXPECT_EQ(L"A", Text(set.GetName()));
    EXPECT_EQ(L"changed", Text(set.GetValue()));
    // An empty value creates an attribute with an empty value; it does not remove the attribute or
    // skip the call.
    root.SetAttribute(COpcSharedString(L"C"), COpcSharedString());

    // Where a replaced attribute stands in the map is the DOM's business.
    std::vector<std::wstring> texts = AttributeTexts(root);
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ((std::vector<std::wstring>{L"A=changed", L"B=2", L"C="}), texts);
}

TEST_F(XmlDocumentTest, AttributesReportTheirNamespaceParts)
{
    COpcXmlDocument document;
    LoadText(document, "<root xmlns:q=\"urn:q\" q:kind=\"k\" plain=\"p\"/>");
    // Both start as null wrappers and are set only when the loop meets their name, so the IsNull
    // checks below report an attribute that was not found. The xmlns:q declaration is listed too,
    // but matches neither name.
    COpcXmlAttribute qualified, plain;
    for (const COpcXmlAttribute& attribute : document.GetRoot().GetAttributes())
    {
        if (Text(attribute.GetName()) == L"q:kind") qualified = attribute.GetInterface();
        if (Text(attribute.GetName()) == L"plain") plain = attribute.GetInterface();
    }
    ASSERT_FALSE(qualified.IsNull());
    EXPECT_EQ(L"q", Text(qualified.GetPrefix()));
    EXPECT_EQ(L"kind", Text(qualified.GetBaseName()));
    EXPECT_EQ(L"urn:q", Text(qualified.GetQualifiedName().namespaceUri));
    EXPECT_EQ(L"kind", Text(qualified.GetQualifiedName().name));
    ASSERT_FALSE(plain.IsNull());
    EXPECT_EQ(L"", Text(plain.GetPrefix()));
    // A default namespace does not apply to attributes in XML, and an attribute without a prefix
    // has no namespace.
    EXPECT_EQ(L"", Text(plain.GetNamespace()));
    EXPECT_EQ(L"p", Text(plain.GetValue()));
}

// The configuration file's self-registration section, written and read back the way
// the module does it.
TEST_F(XmlDocumentTest, ASectionInsertedFirstInItsOwnNamespaceSurvivesASaveAndReload)
{
    COpcXmlDocument document;
    LoadText(document, "<Config xmlns:x=\"urn:x\" ServerWrapper=\"true\"><x:SelfRegInfo/></Config>");
    COpcXmlElement root = document.GetRoot();
    ASSERT_TRUE(root.FindChild(COpcSharedString(L"SelfRegInfo")).IsNull());  // the prefixed one does not count

    // The new element belongs to the document but is not in its tree until InsertFirst places it
    // there.
    COpcXmlElement section = document.CreateElement(COpcSharedString(L"SelfRegInfo"), COpcSharedString(kOpcNamespace));
    ASSERT_FALSE(section.IsNull());
    // The children are added while the section is still detached. They take its namespace, which
    // the check on VendorName after the reload confirms.
    section.AddChild(COpcSharedString(L"VendorName")).SetText(COpcSharedString(L"UnknownVendor"));
    section.AddChild(COpcSharedString(L"CLSID")).SetText(kSampleGuid);
    ASSERT_EQ(S_OK, root.InsertFirst(section));
    ASSERT_TRUE(document.Save(COpcSharedString()));  // back to the file it came from

    COpcXmlDocument reloaded;
    // Reads the file that was just overwritten, through a separate document, so nothing can come
    // from the tree in memory.
    ASSERT_TRUE(reloaded.Load(document.GetDefaultFileName()));
    COpcXmlElement readRoot = reloaded.GetRoot();
    COpcXmlElement readSection = readRoot.FindChild(COpcSharedString(L"SelfRegInfo"));
    ASSERT_FALSE(readSection.IsNull());
    EXPECT_EQ(kOpcNamespace, Text(readSection.GetNamespace()));

    COpcXmlElement vendor = readSection.FindChild(COpcSharedString(L"VendorName"));
    EXPECT_EQ(L"UnknownVendor", Text(vendor.GetText()));
    EXPECT_EQ(kOpcNamespace, Text(vendor.GetNamespace()));
    GUID clsid = GUID_NULL;
    EXPECT_TRUE(readSection.FindChild(COpcSharedString(L"CLSID")).GetText(clsid));
    EXPECT_EQ(kSampleGuid, clsid);

    COpcComPtr<IXMLDOMNode> first;
    // get_firstChild returns S_FALSE when there is no child, so comparing with S_OK also rules out
    // an empty root.
    ASSERT_EQ(S_OK, readRoot.GetInterface()->get_firstChild(first.ReleaseAndGetAddressOf()));
    EXPECT_EQ(L"SelfRegInfo", Text(COpcXmlElement(first.Get()).GetName()));
    // The prefixed element that was there before must survive: the insertion adds a node and
    // replaces none.
    EXPECT_FALSE(readRoot.FindChild(COpcSharedString(L"x:SelfRegInfo")).IsNull());

    OptionMap options;
    readRoot.ReadAttributes(options);
    EXPECT_EQ(L"true", Text(options[COpcSharedString(L"ServerWrapper")]));
}

TEST_F(XmlDocumentTest, InsertFirstAppendsToAnElementWithoutChildren)
{
    COpcXmlDocument document;
    LoadText(document, "<root/>");
    COpcXmlElement root = document.GetRoot();
    // With no first child to insert before, the element is simply appended. The next call then has
    // B to go in front of, which gives A, B and the text "ab".
    ASSERT_EQ(S_OK, root.InsertFirst(document.CreateElement(COpcSharedString(L"B"), COpcSharedString())));
    ASSERT_EQ(S_OK, root.InsertFirst(document.CreateElement(COpcSharedString(L"A"), COpcSharedString())));
    root.FindChild(COpcSharedString(L"A")).SetText(COpcSharedString(L"a"));
    root.FindChild(COpcSharedString(L"B")).SetText(COpcSharedString(L"b"));
    EXPECT_EQ(L"ab", Text(root.GetText()));
    // A null element is reported as an error and not ignored.
    EXPECT_EQ(E_POINTER, root.InsertFirst(COpcXmlElement()));
}

TEST_F(XmlDocumentTest, SaveFailsForAPathThatCannotBeWritten)
{
    COpcXmlDocument document;
    LoadText(document, "<root/>");
    // The directory in this path does not exist, and Save is expected to fail and not to create
    // it.
    EXPECT_FALSE(document.Save(TempPath(L"no-such-directory\\config.xml")));

    COpcXmlDocument fresh;
    // Init gives a usable but empty document: it has no root element and no file name.
    ASSERT_TRUE(fresh.Init());
    EXPECT_TRUE(fresh.GetRoot().IsNull());
    EXPECT_FALSE(fresh.Save(COpcSharedString()));  // no file name to fall back on
}

TEST_F(XmlDocumentTest, NodesOfTheWrongKindGiveNullWrappers)
{
    COpcXmlDocument document;
    LoadText(document, "<root A=\"1\"/>");
    IXMLDOMDocument* dom = document.GetInterface();

    EXPECT_TRUE(COpcXmlElement(dom).IsNull());           // a document is not an element
    EXPECT_TRUE(COpcXmlAttribute(dom).IsNull());
    // A document wrapper built from the DOM pointer reaches the root of the tree that is already
    // loaded.
    EXPECT_FALSE(COpcXmlDocument(dom).GetRoot().IsNull());
    // An element is not a document, so the inner wrapper is null and has no root to give.
    EXPECT_TRUE(COpcXmlDocument(document.GetRoot().GetInterface()).GetRoot().IsNull());
    EXPECT_TRUE(COpcXmlElement(nullptr).IsNull());
}

// A plain TEST, since no files are needed. Calls can be chained on a lookup that found nothing, as
// in FindChild(...).GetText(), because a null element answers each call below with an empty result
// or an error.
TEST(XmlElementTest, TheNullElementGivesEmptyResultsAndLeavesTheMapAlone)
{
    COpcXmlElement null;
    EXPECT_TRUE(null.GetName().IsEmpty());
    EXPECT_TRUE(null.FindChild(COpcSharedString(L"a")).IsNull());
    EXPECT_TRUE(null.GetText().IsEmpty());
    EXPECT_FALSE(null.SetText(COpcSharedString(L"a")));
    GUID guid = kSampleGuid;
    EXPECT_FALSE(null.GetText(guid));
    EXPECT_EQ(GUID_NULL, guid);
    EXPECT_FALSE(null.SetText(kSampleGuid));
    EXPECT_TRUE(null.AddChild(COpcSharedString(L"a")).IsNull());
    EXPECT_EQ(E_POINTER, null.InsertFirst(static_cast<IXMLDOMNode*>(nullptr)));
    EXPECT_TRUE(null.GetAttributes().empty());
    EXPECT_TRUE(null.SetAttribute(COpcSharedString(L"a"), COpcSharedString(L"b")).IsNull());
    EXPECT_TRUE(null.GetNamespace().IsEmpty());
    EXPECT_TRUE(null.LookupNamespace(COpcSharedString()).IsEmpty());
    EXPECT_TRUE(null.GetPrefix(COpcSharedString(L"urn:x")).IsEmpty());

    OptionMap map;
    map[COpcSharedString(L"kept")] = COpcSharedString(L"1");
    // Unlike an element without attributes, a null element does not empty the map. The result is
    // the size of the map, 1, and not the number of attributes read.
    EXPECT_EQ(1u, null.ReadAttributes(map));
    EXPECT_EQ(1u, map.size());

    COpcXmlDocument noDocument;
    EXPECT_TRUE(noDocument.GetRoot().IsNull());
    EXPECT_TRUE(noDocument.CreateElement(COpcSharedString(L"a"), COpcSharedString()).IsNull());
    // A file name alone is not enough: without a document Save fails, so the path is not
    // registered for removal.
    EXPECT_FALSE(noDocument.Save(COpcSharedString(L"unused.xml")));
}

} // namespace
