// The spammer list, its file format, the header match (both the straightforward rule and the
// automaton) and the senders list. No server involved.
#include "filter/headermatch.h"
#include "filter/judgedmemory.h"
#include "filter/senderslist.h"
#include "filter/spammerlist.h"

#include <QFile>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

using Entries = QList<QByteArray>;
using Rows = QList<SendersList::Row>;
// Test table cells travel through Qt's meta-type system, so addColumn<MatchOutcome>() and the
// matching QFETCH need the enum registered. The macro has to stand at global scope, which is why
// it is not inside the anonymous namespace below.
Q_DECLARE_METATYPE(MatchOutcome)

namespace {

// A file that can't be opened yields a marker text instead of an empty array. Several tests expect
// an empty file, and an empty return here would let a file that was never written pass for one.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    // Opened without QIODevice::Text, so CR LF reaches the comparison as two bytes on every
    // platform.
    if (!f.open(QIODevice::ReadOnly))
        return "<unreadable>";
    return f.readAll();
}

// The switch has no default label, so a compiler can warn when an enumerator is added without a
// name here. The final return covers only values outside the enumerators.
const char *outcomeName(MatchOutcome o)
{
    switch (o) {
    case MatchOutcome::Clean:
        return "Clean";
    case MatchOutcome::Exempt:
        return "Exempt";
    case MatchOutcome::Spam:
        return "Spam";
    }
    return "?";
}

// Turns a result into bytes because QCOMPARE can print those when a comparison fails, where a
// plain struct would show no values. The brackets make blanks at an entry's ends visible: a match
// on " spam" reads "Spam [ spam]", and no match reads "Clean []".
QByteArray describe(const MatchResult &r)
{
    return QByteArray(outcomeName(r.outcome)) + " [" + r.entry + "]";
}

// A header block as TOP n 0 gives it: it begins with the line break after the status line and
// ends with the terminating "." line.
QByteArray header(const QByteArray &lines)
{
    // The lines passed in must end with their own break, or the dot would be glued to the last of
    // them. "From: a\r\n" becomes "\r\nFrom: a\r\n.\r\n".
    return "\r\n" + lines + ".\r\n";
}

} // namespace

// Qt Test finds the private slots through the meta-object and runs them in the order declared. A
// slot named with the ending _data fills the table for the slot without it, which then runs once
// per row. No state is kept in the class: each test builds its own lists and temporary folder, so
// tests can be run singly or moved.
class TestFilter : public QObject
{
    Q_OBJECT
private slots:
    void parseFile_data();
    void parseFile();
    void byteOrderMarkKeepsTheFirstEntry();
    void questionableEntriesAreNamed();
    void fileRoundTrip_data();
    void fileRoundTrip();
    void fileErrorsLeaveThingsAlone();
    void sortedInsertion();
    void listMatchFollowsChanges();
    void loadFile_data();
    void loadFile();

    void matchRules_data();
    void matchRules();
    void matcherAgreesWithRuleOnGeneratedLists();

    void senderGrouping_data();
    void senderGrouping();
    void exportBytes();
    void exportFile();
    void whysBesideTheExport();
};

// ---- the list file -------------------------------------------------------------------------

void TestFilter::parseFile_data()
{
    // Every row streams its cells in the order of these columns and with exactly these types; Qt
    // Test checks the type as a cell is streamed. That is why cells are spelled as QByteArray or
    // Entries and not left as bare literals.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<Entries>("entries");

    QTest::newRow("empty file") << QByteArray() << Entries{};
    QTest::newRow("CR LF, final break")
        << QByteArray("a@x.com\r\nspam.org\r\n") << Entries{"a@x.com", "spam.org"};
    QTest::newRow("LF") << QByteArray("a\nb\n") << Entries{"a", "b"};
    QTest::newRow("CR") << QByteArray("a\rb\r") << Entries{"a", "b"};
    QTest::newRow("text after last break") << QByteArray("a\r\nb") << Entries{"a", "b"};
    QTest::newRow("no break at all") << QByteArray("only") << Entries{"only"};
    // An empty line stays in the result as an empty entry. Dropping it would shift the later
    // entries, and their positions would no longer agree with the line numbers of the file.
    QTest::newRow("empty line") << QByteArray("a\r\n\r\nb\r\n") << Entries{"a", "", "b"};
    // A break ends an entry, so a lone break holds one empty entry while a file of no bytes holds
    // none. The two must stay distinct for lists of empty entries to survive being written and
    // read.
    QTest::newRow("just a break") << QByteArray("\r\n") << Entries{""};
    QTest::newRow("LF CR is two breaks") << QByteArray("a\n\rb") << Entries{"a", "", "b"};
    // Only CR directly followed by LF counts as one break. Here the first CR ends "a", the CR LF
    // after it ends an empty entry, and "b" is the unterminated rest.
    QTest::newRow("CR CR LF is two breaks") << QByteArray("a\r\r\nb") << Entries{"a", "", "b"};
    QTest::newRow("mixed ends") << QByteArray("a\rb\nc\r\nd") << Entries{"a", "b", "c", "d"};
    QTest::newRow("blanks and 8-bit kept") << QByteArray(" a \r\n\xe4\xf6@x.de\r\n\t*t@x\r\n")
                                           << Entries{" a ", "\xe4\xf6@x.de", "\t*t@x"};
    // The explicit length of 5 is needed because the constructor taking only a pointer would stop
    // at the NUL and leave just "a".
    QTest::newRow("NUL byte kept") << QByteArray("a\0b\r\n", 5) << Entries{QByteArray("a\0b", 3)};
    QTest::newRow("UTF-8 byte-order mark skipped")
        << QByteArray("\xEF\xBB\xBF*boss@work.example\r\nwork.example\r\n")
        << Entries{"*boss@work.example", "work.example"};
    // The literal is split before "b" because a hex escape takes in every hex digit that follows,
    // and b is one. Joined up, \xBFb would be a single escape too large for a char.
    QTest::newRow("a mark after the start is an entry's bytes") << QByteArray("a\r\n\xEF\xBB\xBF"
                                                                              "b\r\n")
                                                                << Entries{"a", "\xEF\xBB\xBF"
                                                                                "b"};
    // UTF-16 text is expected back as UTF-8: U+00FC comes out as the bytes C3 BC. For the
    // little-endian row the code units are copied from memory in the host's byte order, which
    // matches the FF FE mark on a little-endian machine. size() counts units of two bytes, hence
    // the doubling.
    const QString utf16 = QStringLiteral("*boss@work.example\r\nb\u00fcro.example\r\n");
    QByteArray little("\xFF\xFE");
    little.append(reinterpret_cast<const char *>(utf16.utf16()), utf16.size() * 2);
    QTest::newRow("UTF-16LE with its mark")
        << little << Entries{"*boss@work.example", "b\xc3\xbcro.example"};
    QByteArray big("\xFE\xFF");
    // The high byte is put first by shifting, so this row comes out the same whatever the host's
    // byte order. U+00FC gives 00 and then FC.
    for (const QChar c : utf16)
        big += char(c.unicode() >> 8), big += char(c.unicode() & 0xff);
    QTest::newRow("UTF-16BE with its mark")
        << big << Entries{"*boss@work.example", "b\xc3\xbcro.example"};
}

void TestFilter::parseFile()
{
    // Each row goes through parse() directly and then through a real file with readFile(), so both
    // ways of reading must give the same entries.
    QFETCH(QByteArray, text);
    QFETCH(Entries, entries);
    QCOMPARE(SpammerList::parse(text), entries);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("Spamers.txt");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(text);
    // Closing flushes the buffered bytes to disk before readFile() opens the same path by itself.
    f.close();
    // The list starts with a stale entry so that a readFile() which appended, or left the output
    // alone for an empty file, would be caught.
    Entries read{"left over"};
    QVERIFY(SpammerList::readFile(path, &read));
    QCOMPARE(read, entries);
}

// Saved by an editor with a byte-order mark, a trusted first entry still exempts its sender.
void TestFilter::byteOrderMarkKeepsTheFirstEntry()
{
    // If the three mark bytes stayed on the first entry it would no longer begin with its asterisk
    // as intended, and its pattern would not be found in the header. The domain entry would then
    // block the boss, giving Spam where Exempt is expected.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile f(dir.filePath("Spamers.txt"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("\xEF\xBB\xBF*boss@work.example\r\nwork.example\r\n");
    f.close();
    Entries entries;
    QVERIFY(SpammerList::readFile(f.fileName(), &entries));
    SpammerList list;
    list.replaceAll(entries);
    QCOMPARE(list.match("From: boss@work.example\r\nSubject: hi\r\n").outcome,
             MatchOutcome::Exempt);
    // The second sender shows that the domain entry was loaded and blocks, so the Exempt above is
    // a real exception to it.
    QCOMPARE(list.match("From: other@work.example\r\n").outcome, MatchOutcome::Spam);
}

void TestFilter::questionableEntriesAreNamed()
{
    const Entries entries{"bulk.example",
                          "=g",
                          "",
                          QByteArray("ab\x01"
                                     "cd"),
                          "x\x7f",
                          "\xc3\xbc\xc3\xbc",
                          "abc",
                          "\t*t@x"};
    const QStringList named = SpammerList::questionableEntries(entries);
    QCOMPARE(named,
             QStringList({QStringLiteral("line 2 \"=g\" (shorter than 3 characters)"),
                          QStringLiteral("line 4 \"ab?cd\" (holds control characters)"),
                          QStringLiteral("line 5 \"x?\" (holds control characters)"),
                          QStringLiteral("line 6 \"\u00fc\u00fc\" (shorter than 3 characters)"),
                          QStringLiteral("line 8 \" *t@x\" (holds control characters)")}));
    const QString warning = SpammerList::entriesWarning(QStringLiteral("Spamers.txt"), entries);
    QVERIFY2(warning.startsWith(QStringLiteral("Spamers.txt: 5 entries may match far more mail "
                                               "than meant (still used): line 2 \"=g\"")),
             qPrintable(warning));
    // With nothing questionable the whole warning is empty, with no file name or count, so a
    // caller can test it with isEmpty(). "*x@y" passes with three characters left after its
    // asterisk.
    QVERIFY(
        SpammerList::entriesWarning(QStringLiteral("Spamers.txt"), {"abc", "", "*x@y"}).isEmpty());
}

void TestFilter::fileRoundTrip_data()
{
    QTest::addColumn<Entries>("entries");
    QTest::addColumn<QByteArray>("bytes");

    // No entries must give no bytes at all. A single break here would be read back as one empty
    // entry.
    QTest::newRow("empty list, empty file") << Entries{} << QByteArray();
    QTest::newRow("one") << Entries{"spam.com"} << QByteArray("spam.com\r\n");
    // Each entry is written with a break of its own, so four entries give four breaks and the two
    // empty ones at the end are not lost.
    QTest::newRow("empty entries come back")
        << Entries{"", "a", "", ""} << QByteArray("\r\na\r\n\r\n\r\n");
    QTest::newRow("duplicates") << Entries{"x", "x"} << QByteArray("x\r\nx\r\n");
    QTest::newRow("exemptions and blanks")
        << Entries{"*a@b.com", " b ", "c*d"} << QByteArray("*a@b.com\r\n b \r\nc*d\r\n");
}

void TestFilter::fileRoundTrip()
{
    QFETCH(Entries, entries);
    QFETCH(QByteArray, bytes);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("list.txt");
    QVERIFY(SpammerList::writeFile(path, entries));
    QCOMPARE(readAll(path), bytes);
    Entries back;
    QVERIFY(SpammerList::readFile(path, &back));
    // The file functions keep order and duplicates as given. In the last row " b " would move to
    // the front if they sorted, as a blank comes before an asterisk; sorting is left to the list
    // object.
    QCOMPARE(back, entries);
    // Writing again replaces the file rather than appending.
    QVERIFY(SpammerList::writeFile(path, entries));
    QCOMPARE(readAll(path), bytes);
}

void TestFilter::fileErrorsLeaveThingsAlone()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A failed read must report an error and leave the output untouched, so a caller can keep
    // working with the entries it had.
    Entries entries{"keep"};
    QString error;
    QVERIFY(!SpammerList::readFile(dir.filePath("missing.txt"), &entries, &error));
    QCOMPARE(entries, Entries{"keep"});
    QVERIFY(!error.isEmpty());

    // A directory in place of the file, and a folder that does not exist.
    QVERIFY(!SpammerList::writeFile(dir.path(), {"a"}));
    // Writing doesn't create folders on the way to the file. The check after it makes sure that
    // the failed attempt has not left the first of them behind.
    QVERIFY(!SpammerList::writeFile(dir.filePath("no/such/dir/list.txt"), {"a"}));
    QVERIFY(!QFile::exists(dir.filePath("no")));

    // A write leaves no temporary file behind.
    const QString path = dir.filePath("Spamers.txt");
    QVERIFY(SpammerList::writeFile(path, {"old"}));
    QCOMPARE(readAll(path), QByteArray("old\r\n"));
    // The filter lists files only, so the "." and ".." folders don't enter the comparison and the
    // saved file must be the sole name.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"Spamers.txt"});
}

void TestFilter::sortedInsertion()
{
    SpammerList list;
    QSignalSpy changed(&list, &SpammerList::changed);
    // add() returns the index at which the entry landed. With Alpha, beta and gamma in place,
    // "BETA.com" goes to 1 and pushes "beta.com" to 2; the second "beta.com" then goes behind its
    // equal, to 3. The two entries added last go to the front and move all of these along.
    QCOMPARE(list.add("beta.com"), 0);
    QCOMPARE(list.add("Alpha.com"), 0);
    QCOMPARE(list.add("gamma.com"), 2);
    QCOMPARE(list.add("BETA.com"), 1); // equal but for case: upper case first
    QCOMPARE(list.add("beta.com"), 3); // a duplicate goes after the equal entry
    QCOMPARE(list.add(""), 0);
    QCOMPARE(list.add("*ok@beta.com"), 1); // '*' sorts before letters
    QCOMPARE(list.entries(), (Entries{"", "*ok@beta.com", "Alpha.com", "BETA.com", "beta.com",
                                      "beta.com", "gamma.com"}));
    // Seven additions, seven signals: an empty entry and a duplicate count as changes like any
    // other.
    QCOMPARE(changed.count(), 7);

    // Index 3 holds "BETA.com", so the first "beta.com" moves up into its place. The two calls
    // after it use indexes outside the list; they must change nothing and send no signal, which
    // leaves the count at 8 and not 10.
    list.removeAt(3);
    QCOMPARE(list.entries().at(3), QByteArray("beta.com"));
    list.removeAt(-1);
    list.removeAt(99);
    QCOMPARE(list.size(), 6);
    QCOMPARE(changed.count(), 8);

    // Loading sorts as adding one by one does; display order is file order after writing.
    list.replaceAll({"zeta", "", "Alpha", "alpha", "ALPHA", "b"});
    QCOMPARE(list.entries(), (Entries{"", "ALPHA", "Alpha", "alpha", "b", "zeta"}));
    QCOMPARE(SpammerList::serialize(list.entries()),
             QByteArray("\r\nALPHA\r\nAlpha\r\nalpha\r\nb\r\nzeta\r\n"));
}

void TestFilter::listMatchFollowsChanges()
{
    // The same header is matched after every kind of change. Anything match() keeps from an
    // earlier call has to be dropped when the list changes, or one of these comparisons would see
    // the old answer.
    SpammerList list;
    const QByteArray h = header("From: Zed <z@Zeta.com>\r\nTo: me@alpha.com\r\n");
    // A default MatchResult is what a header without a match gives: no blocking, no exemption and
    // an empty entry.
    QCOMPARE(list.match(h), MatchResult{});
    list.add("alpha.com");
    QCOMPARE(list.match(h), (MatchResult{MatchOutcome::Spam, "alpha.com"}));
    // Sorted after "alpha.com" whatever order they came in, so it is the later match.
    list.add("Zeta.com");
    // In plain byte order "Z" comes before "a", and "alpha.com" would then be the later match. The
    // expected answer therefore also pins the ordering without regard to case.
    QCOMPARE(list.match(h), (MatchResult{MatchOutcome::Spam, "Zeta.com"}));
    list.add("*z@Zeta.com");
    QCOMPARE(list.match(h).outcome, MatchOutcome::Exempt);
    list.removeAt(0); // "*z@Zeta.com" sorts first
    QCOMPARE(list.match(h), (MatchResult{MatchOutcome::Spam, "Zeta.com"}));
    list.replaceAll({});
    QCOMPARE(list.match(h), MatchResult{});
}

void TestFilter::loadFile_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<Entries>("entries"); // in the list's order

    QTest::newRow("empty file") << QByteArray() << Entries{};
    QTest::newRow("as the program writes it")
        << QByteArray("*ok@spam.org\r\nALPHA.com\r\nalpha.com\r\nspam.org\r\n")
        << Entries{"*ok@spam.org", "ALPHA.com", "alpha.com", "spam.org"};
    QTest::newRow("LF, CR, mixed, text after the last break")
        << QByteArray("a.com\nb.com\rc.com\r\nd.com")
        << Entries{"a.com", "b.com", "c.com", "d.com"};
    QTest::newRow("empty lines and duplicates")
        << QByteArray("\r\n\r\nx.com\r\nx.com\r\n") << Entries{"", "", "x.com", "x.com"};
    // Reading gives "a", "", "b" in that order, and the list then sorts the empty entry to the
    // front.
    QTest::newRow("CR CR LF is two breaks, out of order")
        << QByteArray("a\r\r\nb") << Entries{"", "a", "b"};
    // The length of 15 is 7 bytes for the entry with the NUL, 2 for CR LF, 5 for "z.com" and 1 for
    // CR. The text thus ends in a lone CR, which closes the last entry just as CR LF would.
    QTest::newRow("NUL byte kept")
        << QByteArray("a\0b.com\r\nz.com\r\n", 15) << Entries{QByteArray("a\0b.com", 7), "z.com"};
    QTest::newRow("out of order: sorted as it loads")
        << QByteArray("zeta.com\r\n*Zed@zeta.com\r\nAlpha.com\r\nalpha.com\r\nALPHA.com\r\n")
        << Entries{"*Zed@zeta.com", "ALPHA.com", "Alpha.com", "alpha.com", "zeta.com"};
    // Entries that earn a warning are still loaded; the warning doesn't filter the list.
    QTest::newRow("UTF-8 byte-order mark, short and control entries")
        << QByteArray("\xEF\xBB\xBF"
                      "a.com\r\nab\r\nb\x01.com\r\n")
        << Entries{"a.com", "ab", "b\x01.com"};
    // Two mark bytes and six units of two bytes make 14. The length is given because every second
    // byte is NUL.
    QTest::newRow("UTF-16 with its mark")
        << QByteArray("\xFF\xFEz\0.\0d\0e\0\r\0\n\0", 14) << Entries{"z.de"};
    QTest::newRow("equal but for case, lower first: sorted")
        << QByteArray("beta.com\r\nBETA.com\r\n") << Entries{"BETA.com", "beta.com"};
}

// A list loaded from its file holds the entries, matches and hashes as the same entries given
// one by one; a change after loading works on them as on any list.
void TestFilter::loadFile()
{
    QFETCH(QByteArray, text);
    QFETCH(Entries, entries);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("Spamers.txt");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(text);
    f.close();

    SpammerList loaded;
    // An entry already in the list must be gone after loading, for the empty file as well.
    loaded.add("left over");
    QSignalSpy changed(&loaded, &SpammerList::changed);
    // The text is pre-filled so that a load with nothing to warn about is seen to overwrite it.
    // The expected warning is built from the parsed text, not from the sorted list, since sorting
    // would change the line numbers.
    QString warning = "left over";
    QVERIFY(loaded.loadFile(path, nullptr, &warning));
    // One signal for the whole load, however many entries it brings.
    QCOMPARE(changed.count(), 1);
    // The warning names the lines of the file, in its order.
    QCOMPARE(warning, SpammerList::entriesWarning(path, SpammerList::parse(text)));
    // The cast gives both sides the type int, because QCOMPARE wants equal types and a container's
    // size may be wider.
    QCOMPARE(loaded.size(), int(entries.size()));
    SpammerList given;
    given.replaceAll(entries);
    // The hash of the judged memory first: it reads the entries without making them.
    QCOMPARE(JudgedMemory::version(loaded, nullptr, "mx"),
             JudgedMemory::version(given, nullptr, "mx"));
    // These headers touch domains used in the rows above, among them the exempted Zed address and
    // the entry with a NUL byte, whose header needs its length of 12 spelled out. Results are
    // compared with those of the list given its entries directly, so rows in which nothing matches
    // are still useful.
    const QList<QByteArray> headers{
        header("From: a <x@zeta.com>\r\n"),        header("From: Zed <Zed@zeta.com>\r\n"),
        header("To: me@alpha.com, a@x.com\r\n"),   header("From: <ALPHA.com@spam.org>\r\n"),
        header(QByteArray("X: a\0b.com\r\n", 12)), header("Subject: c.com and d.com\r\n")};
    for (const QByteArray &h : headers)
        QCOMPARE(describe(loaded.match(h)), describe(given.match(h)));
    // Asking for entries() stands between two passes over the same headers on purpose: matching
    // must give the same results before the entries were asked for and after.
    QCOMPARE(loaded.entries(), entries);
    for (const QByteArray &h : headers)
        QCOMPARE(describe(loaded.match(h)), describe(given.match(h)));

    // A fresh list, changed without a call to entries() first, so that add() has to work on what
    // loadFile() left. The text "xyz.qq" is in none of the rows, which makes the probe come out
    // unmatched before the addition and matched after it.
    SpammerList edited;
    QVERIFY(edited.loadFile(path));
    const QByteArray probe = header("From: <q@xyz.qq>\r\n");
    QCOMPARE(edited.match(probe), MatchResult{});
    const int at = edited.add("xyz.qq");
    // The expected list is the loaded one with the new entry at the index add() returned, so this
    // checks the returned position along with the contents.
    Entries want = entries;
    want.insert(at, "xyz.qq");
    QCOMPARE(edited.entries(), want);
    QCOMPARE(edited.match(probe), (MatchResult{MatchOutcome::Spam, "xyz.qq"}));
    // Here removal is the very first call after loading, with no match or addition before it. The
    // row with the empty file has nothing to remove.
    SpammerList removed;
    QVERIFY(removed.loadFile(path));
    if (!entries.isEmpty()) {
        removed.removeAt(0);
        QCOMPARE(removed.entries(), entries.mid(1));
    }

    // A file that cannot be read leaves the list as it was.
    QString error;
    QVERIFY(!loaded.loadFile(dir.filePath("missing.txt"), &error));
    QVERIFY(!error.isEmpty());
    QCOMPARE(loaded.entries(), entries);
    QCOMPARE(changed.count(), 1);
}

// ---- the header match ----------------------------------------------------------------------

void TestFilter::matchRules_data()
{
    // The rule these rows pin down: an entry with an asterisk anywhere in it exempts, and its
    // pattern is the entry without its first byte, whatever that byte is. Other entries block, and
    // their pattern is the whole entry. One exemption found beats all blocking entries; otherwise
    // the matching entry that stands last in the list is reported. Exempt and Clean carry no
    // entry.
    QTest::addColumn<Entries>("entries");
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<MatchOutcome>("outcome");
    QTest::addColumn<QByteArray>("entry");

    const QByteArray fromFriend = header("Received: from mx.spam.example\r\n"
                                         "From: Friend <friend@spam.example>\r\n"
                                         "Subject: hello\r\n");
    const QByteArray fromOther = header("From: Other <other@spam.example>\r\n");
    const Entries domainAndFriend{"*friend@spam.example", "spam.example"};

    QTest::newRow("domain blocked, exempt address")
        << domainAndFriend << fromFriend << MatchOutcome::Exempt << QByteArray();
    QTest::newRow("domain blocked, other address")
        << domainAndFriend << fromOther << MatchOutcome::Spam << QByteArray("spam.example");
    // Three blocking entries match before the exemption is reached, so a search that stopped at
    // its first hit would answer Spam.
    QTest::newRow("exemption after blocking entries")
        << Entries{"friend", "spam.example", "mx.spam", "*friend@spam.example"} << fromFriend
        << MatchOutcome::Exempt << QByteArray();
    QTest::newRow("exemption anywhere in the header")
        << Entries{"spam.example", "*mx.spam.example"} << fromFriend << MatchOutcome::Exempt
        << QByteArray();
    // Without its first byte "*" leaves an empty pattern. As every header contains the empty
    // string, such a pattern has to be skipped, or this one entry would exempt all mail.
    QTest::newRow("star alone never matches")
        << Entries{"*"} << header("Subject: * * *\r\n") << MatchOutcome::Clean << QByteArray();
    QTest::newRow("star alone never exempts")
        << Entries{"*", "spam.example"} << header("Subject: *\r\nFrom: a@spam.example\r\n")
        << MatchOutcome::Spam << QByteArray("spam.example");
    // The same trap on the blocking side: taken as a substring, an empty entry would block every
    // message.
    QTest::newRow("empty entry never matches")
        << Entries{""} << fromOther << MatchOutcome::Clean << QByteArray();
    QTest::newRow("empty entry before a match")
        << Entries{"other@spam.example", ""} << fromOther << MatchOutcome::Spam
        << QByteArray("other@spam.example");
    // The first byte is dropped even though it is an "f", leaving "r*iend", which the header
    // contains literally.
    QTest::newRow("asterisk not first: pattern keeps it")
        << Entries{"fr*iend"} << header("X-Tag: r*iend\r\n") << MatchOutcome::Exempt
        << QByteArray();
    // The pattern "r*iend" is searched byte for byte and "friend" holds no asterisk, so nothing is
    // exempted and the domain entry decides.
    QTest::newRow("asterisk not first: no wildcard")
        << Entries{"fr*iend", "spam.example"} << fromFriend << MatchOutcome::Spam
        << QByteArray("spam.example");
    // "x*" becomes the pattern "*", so the x in the subject doesn't count, and the header has no
    // asterisk.
    QTest::newRow("trailing asterisk: pattern is the rest")
        << Entries{"x*", "*y"} << header("Subject: x\r\n") << MatchOutcome::Clean << QByteArray();
    QTest::newRow("two asterisks: pattern is one")
        << Entries{"**"} << header("Subject: a*b\r\n") << MatchOutcome::Exempt << QByteArray();
    // This row and the next swap the two entries and the answer swaps with them. Only the position
    // in the list counts, not the length of the entry or where in the header it was found.
    QTest::newRow("latest of two blocking wins")
        << Entries{"example", "spam.example"} << fromOther << MatchOutcome::Spam
        << QByteArray("spam.example");
    QTest::newRow("latest of two blocking wins, reversed")
        << Entries{"spam.example", "example"} << fromOther << MatchOutcome::Spam
        << QByteArray("example");
    QTest::newRow("latest matching, not latest in list")
        << Entries{"other@", "spam.example", "nothere"} << fromOther << MatchOutcome::Spam
        << QByteArray("spam.example");
    QTest::newRow("duplicates") << Entries{"spam.example", "spam.example"} << fromOther
                                << MatchOutcome::Spam << QByteArray("spam.example");
    QTest::newRow("case counts") << Entries{"other@spam.example"}
                                 << header("From: OTHER@SPAM.EXAMPLE\r\n") << MatchOutcome::Clean
                                 << QByteArray();
    QTest::newRow("case counts for exemptions")
        << Entries{"*FRIEND@spam.example", "spam.example"} << fromFriend << MatchOutcome::Spam
        << QByteArray("spam.example");
    // Entries are not trimmed: " spam" is five bytes, and in this header a colon stands before the
    // word. The next row has the blank and matches.
    QTest::newRow("leading blank needs the blank")
        << Entries{" spam"} << header("From:spam@x\r\n") << MatchOutcome::Clean << QByteArray();
    QTest::newRow("leading blank present") << Entries{" spam"} << header("From: spam@x\r\n")
                                           << MatchOutcome::Spam << QByteArray(" spam");
    QTest::newRow("trailing blank")
        << Entries{"spam "} << header("From: x@spam\r\n") << MatchOutcome::Clean << QByteArray();
    QTest::newRow("folded line is not joined")
        << Entries{"Big Sale"} << header("Subject: Big\r\n Sale\r\n") << MatchOutcome::Clean
        << QByteArray();
    QTest::newRow("encoded word is not decoded")
        << Entries{"Sale"} << header("Subject: =?UTF-8?B?U2FsZQ==?=\r\n") << MatchOutcome::Clean
        << QByteArray();
    QTest::newRow("domain inside a longer name")
        << Entries{"spam.ex"} << fromOther << MatchOutcome::Spam << QByteArray("spam.ex");
    // The match takes in the break after the subject and the dot of the terminating line that
    // header() adds, so the whole block is searched as one run of bytes.
    QTest::newRow("entry spanning line break")
        << Entries{"hello\r\n."} << fromFriend << MatchOutcome::Spam << QByteArray("hello\r\n.");
    QTest::newRow("8-bit bytes") << Entries{"m\xfcller"} << header("From: m\xfcller@x.de\r\n")
                                 << MatchOutcome::Spam << QByteArray("m\xfcller");
    // Not even the line break and dot that header() would add: the matchers must cope with zero
    // bytes.
    QTest::newRow("empty header") << Entries{"a", "*b"} << QByteArray() << MatchOutcome::Clean
                                  << QByteArray();
    QTest::newRow("empty list") << Entries{} << fromOther << MatchOutcome::Clean << QByteArray();

    // Where the automaton shares states between entries.
    QTest::newRow("trusted pattern equals a later blocking entry")
        << Entries{"*spam.example", "spam.example"} << fromOther << MatchOutcome::Exempt
        << QByteArray();
    // Once the asterisk is dropped both entries have the same pattern and end in the same state.
    // That state must remember the exemption and the blocking entry together, with neither
    // overwriting the other, whichever was added last.
    QTest::newRow("trusted pattern equals an earlier blocking entry")
        << Entries{"spam.example", "*spam.example"} << fromOther << MatchOutcome::Exempt
        << QByteArray();
    // While the scan follows the path for "bigfriendly.example", the pattern "friend" ends in the
    // middle of it. It is noticed only if the state for "bigfriend" also knows about patterns that
    // are suffixes of it. The longer entry then matches as well and must not win.
    QTest::newRow("trusted entry ends inside a longer blocking entry")
        << Entries{"*friend", "bigfriendly.example"} << header("From: news@bigfriendly.example\r\n")
        << MatchOutcome::Exempt << QByteArray();
    QTest::newRow("trusted entry ends inside a longer blocking entry, listed after it")
        << Entries{"bigfriendly.example", "*friend"} << header("From: news@bigfriendly.example\r\n")
        << MatchOutcome::Exempt << QByteArray();
    // A long header is scanned in eight pieces side by side; each runs on by the longest
    // entry less one byte, so an entry that starts one byte before a piece's end is still seen.
    const Entries lanes{"ad", "longest-entry.example"};
    QByteArray acrossLane(1600, 'x');
    // The start is 3 * 200 - 1 = 599, the last byte of the third piece. The entry has 21 bytes, so
    // 20 lie in the next piece, just what the overlap of the longest entry less one covers.
    // Replacing 21 bytes by 21 keeps the length at 1600 and the marks in place.
    acrossLane.replace(3 * 1600 / 8 - 1, 21, "longest-entry.example");
    QTest::newRow("longest entry one byte before a scan piece ends")
        << lanes << acrossLane << MatchOutcome::Spam << QByteArray("longest-entry.example");
    QByteArray trustedAcrossLane(1600, 'x');
    // The blocking word sits in the first piece and the exempted address starts at byte 799, the
    // last of the fourth. The pieces' findings have to be combined so that an exemption in one
    // overrides a block in another.
    trustedAcrossLane.replace(10, 4, "spam");
    trustedAcrossLane.replace(4 * 1600 / 8 - 1, 22, "trusted-sender.example");
    QTest::newRow("longest trusted entry one byte before a scan piece ends")
        << Entries{"*trusted-sender.example", "spam"} << trustedAcrossLane << MatchOutcome::Exempt
        << QByteArray();
}

void TestFilter::matchRules()
{
    // The QFETCH for the header declares a local variable that hides the helper function header()
    // for the rest of this body.
    QFETCH(Entries, entries);
    QFETCH(QByteArray, header);
    QFETCH(MatchOutcome, outcome);
    QFETCH(QByteArray, entry);
    const MatchResult expected{outcome, entry};
    // The plain rule is checked against the table first, so if only the lines after it fail, the
    // automaton or its construction is at fault and not the expectation.
    QCOMPARE(describe(matchHeader(header, entries)), describe(expected));
    QCOMPARE(describe(HeaderMatcher(entries).match(header)), describe(expected));
    // Without a dense table every step walks failure links, and long headers go in pieces.
    QCOMPARE(describe(HeaderMatcher(entries, 0).match(header)), describe(expected));
    // Built from the list's text in place, with either line end (a file holds no entry with a
    // line break).
    if (std::any_of(entries.begin(), entries.end(),
                    [](const QByteArray &e) { return e.contains('\r') || e.contains('\n'); }))
        return;
    // Every entry gets a break, the empty ones too, so a list holding one empty entry becomes a
    // lone break and not an empty text.
    QByteArray crlf, lf;
    for (const QByteArray &e : entries) {
        crlf += e + "\r\n";
        lf += e + "\n";
    }
    QCOMPARE(describe(HeaderMatcher::fromLines(crlf).match(header)), describe(expected));
    QCOMPARE(describe(HeaderMatcher::fromLines(lf, 0).match(header)), describe(expected));
}

// Random lists over a tiny alphabet give many overlaps, entries that are substrings of each
// other, duplicates, exemptions and asterisks in the middle; the automaton must agree with the
// straightforward rule on every one.
void TestFilter::matcherAgreesWithRuleOnGeneratedLists()
{
    // With a fixed seed every run draws the same lists and headers, so a failure can be repeated.
    // All draws come from this one generator: adding, removing or reordering a draw changes
    // everything generated after it, and with it the outcome counts checked at the end.
    const quint32 seed = 20261222;
    QRandomGenerator rng(seed);
    // Seven bytes with "a" in twice, so it turns up more often and gives more partial overlaps.
    // The asterisk makes exemptions arise even in entries not built to be one, and \xe9 covers
    // bytes above 127.
    const QByteArray alphabet = "ab@.*a\xe9";
    // bounded() excludes its upper limit, hence the + 1: the length runs from 0 to maxLen, and
    // empty texts are wanted.
    auto text = [&](int maxLen) {
        QByteArray s;
        const int n = rng.bounded(maxLen + 1);
        for (int i = 0; i < n; ++i)
            s += alphabet.at(rng.bounded(int(alphabet.size())));
        return s;
    };
    // Tallies of the expected outcomes over 3000 rounds of 15 headers, 45000 in all.
    int spam = 0, exempt = 0, clean = 0;
    for (int round = 0; round < 3000; ++round) {
        Entries entries;
        const int count = rng.bounded(25);
        for (int i = 0; i < count; ++i) {
            // One draw in ten each asks for a duplicate, a piece of an earlier entry and an
            // exemption; the other seven give free text. While the list is still empty the first
            // two have nothing to copy and fall through to free text.
            const int kind = rng.bounded(10);
            if (kind == 0 && !entries.isEmpty()) {
                entries.append(entries.at(rng.bounded(int(entries.size())))); // duplicate
            } else if (kind == 1 && !entries.isEmpty()) {
                const QByteArray &other = entries.at(rng.bounded(int(entries.size())));
                // An empty entry has no start to pick, and bounded(0) would have no valid range.
                // For an entry of three bytes and a start at 1, the length is drawn from 0 to 2,
                // so the piece stays inside the entry.
                const int from = other.isEmpty() ? 0 : rng.bounded(int(other.size()));
                entries.append(other.mid(from, rng.bounded(int(other.size()) - from + 1)));
            } else if (kind == 2) {
                entries.append("*" + text(4));
            } else {
                entries.append(text(5));
            }
        }
        // Odd rounds use the order a SpammerList keeps, even rounds the order drawn. The last
        // matching entry wins, so order affects the answer and both need covering.
        if (round % 2)
            std::sort(entries.begin(), entries.end(), SpammerList::lessThan);
        // Table rows for every state, for the root only, and for some: the same results.
        const std::size_t budget = round % 3 == 0   ? HeaderMatcher::DefaultDenseBudget
                                   : round % 3 == 1 ? 0
                                                    : std::size_t(rng.bounded(4096));
        const HeaderMatcher matcher(entries, budget);
        // The same list as its text, each entry ended by one of the three line ends.
        QByteArray lines;
        // Each line end has a chance of one third. A CR followed by an empty entry ended by LF
        // reads as a single CR LF, which loses that empty entry. The comparison still holds,
        // because empty entries match nothing and the others keep their order.
        for (const QByteArray &e : entries)
            lines += e + (rng.bounded(3) == 0 ? "\r" : rng.bounded(2) ? "\n" : "\r\n");
        if (!lines.isEmpty() && rng.bounded(2))
            lines.chop(1); // the last entry's break left off, or CR LF cut to CR
        // Given the same budget as the matcher above, so the two differ only in how they were
        // built.
        const HeaderMatcher fromText = HeaderMatcher::fromLines(lines, budget);
        for (int h = 0; h < 15; ++h) {
            // Mostly short headers; some long ones, which a large automaton scans in pieces.
            QByteArray hdr = text(h < 12 ? 60 : 1500);
            if (h >= 12 && !entries.isEmpty()) {
                // Entries across the eighth marks, where a long scan is cut into pieces.
                hdr = text(0);
                // The length is fixed at 1600 so that the eighths fall on multiples of 200. With
                // an empty list there is nothing to place, and the random text of up to 1500 bytes
                // is used as it is.
                while (hdr.size() < 1600)
                    hdr += alphabet.at(rng.bounded(int(alphabet.size())));
                for (int eighth = 1; eighth < 8; ++eighth) {
                    const QByteArray &e = entries.at(rng.bounded(int(entries.size())));
                    // Centres the entry on the mark, or one byte before that. An entry of five
                    // bytes at mark 200 starts at 198 or 197 and so has bytes on both sides.
                    // Replacing as many bytes as the entry has leaves the later marks where they
                    // are.
                    const int at = 200 * eighth - int(e.size()) / 2 - rng.bounded(2);
                    hdr.replace(at, e.size(), e);
                }
            }
            // Each insertion happens with a chance of one half, and it lengthens the header. In
            // the long ones it can push entries placed further on away from their marks, which
            // varies the offsets.
            const int inserts = h < 12 ? 1 : 4;
            for (int k = 0; k < inserts; ++k) {
                if (!entries.isEmpty() && rng.bounded(2))
                    hdr.insert(rng.bounded(int(hdr.size()) + 1),
                               entries.at(rng.bounded(int(entries.size()))));
            }
            const MatchResult want = matchHeader(hdr, entries);
            MatchResult got = matcher.match(hdr);
            // The matcher built from text is asked only if the first one agreed. One variable thus
            // holds the answer that differs, and the message below shows that one.
            if (want == got)
                got = fromText.match(hdr);
            if (!(want == got)) {
                QByteArray list;
                for (const QByteArray &e : entries)
                    list += "[" + e + "]";
                // Chained arg() calls fill the lowest placeholder left, so the budget, given last,
                // has to be %7 although it stands third in the text. The four texts go in with one
                // call, which keeps anything like a placeholder inside them from being filled.
                // fromLatin1 shows each byte as one character.
                QFAIL(qPrintable(QStringLiteral("seed %1 round %2 budget %7: list %3 header [%4]: "
                                                "want %5, got %6")
                                     .arg(seed)
                                     .arg(round)
                                     .arg(QString::fromLatin1(list), QString::fromLatin1(hdr),
                                          QString::fromLatin1(describe(want)),
                                          QString::fromLatin1(describe(got)))
                                     .arg(budget)));
            }
            switch (want.outcome) {
            case MatchOutcome::Spam:
                ++spam;
                break;
            case MatchOutcome::Exempt:
                ++exempt;
                break;
            case MatchOutcome::Clean:
                ++clean;
                break;
            }
        }
    }
    // The generator must exercise all three outcomes in quantity, or the comparison proves little.
    QVERIFY2(spam > 5000 && exempt > 5000 && clean > 2000,
             qPrintable(QStringLiteral("%1 %2 %3").arg(spam).arg(exempt).arg(clean)));
}

// ---- the senders list ----------------------------------------------------------------------

using Calls = QList<QPair<QByteArray, QByteArray>>; // header, matched entry

// The rule behind these rows: a call raises every row whose line contains the matched entry. If
// there is none, it adds a row with count 1, whose text is the last header line containing "From".
void TestFilter::senderGrouping_data()
{
    QTest::addColumn<Calls>("calls");
    QTest::addColumn<Rows>("rows");

    const QByteArray a1 = header("Received: from relay.bulk.example\r\n"
                                 "From: Ann <ann@spam.com>\r\nSubject: offer\r\n");
    const QByteArray b1 = header("From: Bob <bob@spam.com>\r\nSubject: offer\r\n");

    QTest::newRow("same address twice") << Calls{{a1, "ann@spam.com"}, {a1, "ann@spam.com"}}
                                        << Rows{{2, "From: Ann <ann@spam.com>"}};
    // The second message comes from Bob, but Ann's row already contains "spam.com" and is raised,
    // so Bob gets no row of his own.
    QTest::newRow("domain entry, two senders")
        << Calls{{a1, "spam.com"}, {b1, "spam.com"}} << Rows{{2, "From: Ann <ann@spam.com>"}};
    // The entry matched in the Received line and is not part of the row's text. The second call
    // therefore doesn't find the first row and adds another with the same text.
    QTest::newRow("entry outside the From line")
        << Calls{{a1, "bulk.example"}, {a1, "bulk.example"}}
        << Rows{{1, "From: Ann <ann@spam.com>"}, {1, "From: Ann <ann@spam.com>"}};
    QTest::newRow("several lines with From: the last")
        << Calls{{header("From: c@spam.com\r\nSubject: From the desk of\r\nTo: x\r\n"), "spam.com"}}
        << Rows{{1, "Subject: From the desk of"}};
    QTest::newRow("From anywhere in a line, case counts")
        << Calls{{header("From: c@spam.com\r\nX-Original-From: d@spam.com\r\nX: from\r\n"),
                  "spam.com"}}
        << Rows{{1, "X-Original-From: d@spam.com"}};
    // The substitute text ends with the entry, which is what lets the second message find the row
    // and raise it to 2.
    QTest::newRow("no From line") << Calls{{header("Subject: hi\r\nTo: me\r\n"), "spam.com"},
                                           {header("Subject: again\r\n"), "spam.com"}}
                                  << Rows{{2, "(no From line) spam.com"}};
    // Written out without header(), since that helper would put CR LF around the lines.
    QTest::newRow("LF and CR line ends")
        << Calls{{"\nFrom: e@spam.com\nSubject: x\n.\n", "e@spam.com"},
                 {"\rFrom: f@spam.com\rSubject: x\r.\r", "f@spam.com"}}
        << Rows{{1, "From: e@spam.com"}, {1, "From: f@spam.com"}};
    // The first two calls make one row each. The third has an entry that both lines contain, so
    // both go to 2 although it was a single message.
    QTest::newRow("one message raises several rows")
        << Calls{{a1, "ann@spam.com"}, {b1, "bob@spam.com"}, {b1, "spam.com"}}
        << Rows{{2, "From: Ann <ann@spam.com>"}, {2, "From: Bob <bob@spam.com>"}};
    QTest::newRow("row order is creation order")
        << Calls{{b1, "bob@spam.com"}, {a1, "ann@spam.com"}, {a1, "ann@spam.com"}}
        << Rows{{1, "From: Bob <bob@spam.com>"}, {2, "From: Ann <ann@spam.com>"}};
    QTest::newRow("header line kept as received")
        << Calls{{header("From:  \t<g@spam.com> \r\n"), "g@spam.com"}}
        << Rows{{1, "From:  \t<g@spam.com> "}};
}

void TestFilter::senderGrouping()
{
    QFETCH(Calls, calls);
    QFETCH(Rows, rows);
    SendersList list;
    QSignalSpy changed(&list, &SendersList::changed);
    for (const auto &c : calls)
        list.recordSender(c.first, c.second);
    QCOMPARE(list.rows(), rows);
    // One signal per call, whether it added a row, raised one or raised several.
    QCOMPARE(changed.count(), calls.size());
    list.clear();
    QVERIFY(list.rows().isEmpty());
    QCOMPARE(changed.count(), calls.size() + 1);
}

void TestFilter::exportBytes()
{
    SendersList list;
    // No rows give no bytes, without any heading.
    QCOMPARE(list.exportText(), QByteArray());
    const QByteArray h = header("From: Ann <ann@spam.com>\r\n");
    for (int i = 0; i < 3; ++i)
        list.recordSender(h, "ann@spam.com");
    list.recordSender(header("From: \xe4@x.de\r\n"), "x.de");
    // Every row is followed by an empty line, and "msgs." stays the same for a count of 1. The
    // byte \xe4 goes out as it was received, with no conversion to UTF-8.
    QCOMPARE(list.exportText(), QByteArray("3 msgs. From: Ann <ann@spam.com>\r\n\r\n"
                                           "1 msgs. From: \xe4@x.de\r\n\r\n"));
}

void TestFilter::exportFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("senders.txt");
    SendersList list;
    QVERIFY(list.writeExport(path)); // an empty list gives an empty file
    QVERIFY(QFile::exists(path));
    QCOMPARE(readAll(path), QByteArray());

    list.recordSender(header("From: a@b.c\r\n"), "a@b.c");
    // The second export goes over the first and must replace it entirely.
    QVERIFY(list.writeExport(path));
    QCOMPARE(readAll(path), QByteArray("1 msgs. From: a@b.c\r\n\r\n"));

    QString error;
    // A failed export reports an error and leaves both the rows and the file exported before as
    // they were.
    QVERIFY(!list.writeExport(dir.path(), &error)); // a folder: cannot be written
    QVERIFY(!error.isEmpty());
    QCOMPARE(list.rows(), (Rows{{1, "From: a@b.c"}}));
    QCOMPARE(readAll(path), QByteArray("1 msgs. From: a@b.c\r\n\r\n"));
}

// Each row keeps why its messages were taken, each why once; the export's bytes stay as they
// were, and the why log beside it repeats the rows with their whys.
void TestFilter::whysBesideTheExport()
{
    SendersList list;
    const QString byEntry = QStringLiteral("entry \"spam.com\"");
    const QString byRule = QStringLiteral("rule at line 2: delete if subject contains \"win\"");
    // This call makes Ann's row. The next two are from Bo, but their entry "spam.com" is in Ann's
    // line, so they raise her row to 3: the first repeats a why already held, the second adds a
    // new one.
    list.recordSender(header("From: Ann <ann@spam.com>\r\n"), "spam.com", byEntry);
    list.recordSender(header("From: Bo <bo@spam.com>\r\n"), "spam.com", byEntry);
    list.recordSender(header("From: Bo <bo@spam.com>\r\n"), "spam.com", byRule);
    list.recordSender(header("From: Cy <cy@else.org>\r\n"), "cy@else.org", byRule);
    list.recordSender(header("From: Di <di@old.org>\r\n"), "di@old.org"); // no why given
    // The expected rows name no whys and still compare equal to rows that hold some, so the
    // comparison covers count and line only. The whys need the separate checks that follow.
    QCOMPARE(list.rows(), (Rows{{3, "From: Ann <ann@spam.com>"},
                                {1, "From: Cy <cy@else.org>"},
                                {1, "From: Di <di@old.org>"}}));
    // Whys stay in the order they first came up, with the repeated one kept once.
    QCOMPARE(list.rows().at(0).whys, (QStringList{byEntry, byRule}));
    QCOMPARE(list.rows().at(1).whys, QStringList{byRule});
    QCOMPARE(list.rows().at(2).whys, QStringList{});
    QCOMPARE(list.exportText(), QByteArray("3 msgs. From: Ann <ann@spam.com>\r\n\r\n"
                                           "1 msgs. From: Cy <cy@else.org>\r\n\r\n"
                                           "1 msgs. From: Di <di@old.org>\r\n\r\n"));
    // Whys stand between a row and its empty line, one to a line. The row without a why has no
    // such line at all, so its block is the same as in the export.
    QCOMPARE(list.whyLogText(),
             QByteArray("3 msgs. From: Ann <ann@spam.com>\r\nWhy: entry \"spam.com\"\r\n"
                        "Why: rule at line 2: delete if subject contains \"win\"\r\n\r\n"
                        "1 msgs. From: Cy <cy@else.org>\r\n"
                        "Why: rule at line 2: delete if subject contains \"win\"\r\n\r\n"
                        "1 msgs. From: Di <di@old.org>\r\n\r\n"));

    // A why is one line of UTF-8, whatever the entry held.
    SendersList odd;
    // CR and LF are each replaced by a blank, which gives two blanks between a and b. A break let
    // through would split the why over two lines of the log.
    odd.recordSender(header("From: x@y.z\r\n"), "x@y.z", QStringLiteral("entry \"a\r\nb \u00e9\""));
    QCOMPARE(odd.whyLogText(),
             QByteArray("1 msgs. From: x@y.z\r\nWhy: entry \"a  b \xc3\xa9\"\r\n\r\n"));

    // The addition goes before the file name's ending, or at the end if the name has none. The
    // second call shows that the dot in the folder name "a.b" is not taken for the start of an
    // ending.
    QCOMPARE(SendersList::whyLogPath("/tmp/a.b/senders.txt"),
             QStringLiteral("/tmp/a.b/senders.why.txt"));
    QCOMPARE(SendersList::whyLogPath("/tmp/a.b/senders"), QStringLiteral("/tmp/a.b/senders.why"));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = SendersList::whyLogPath(dir.filePath("senders.txt"));
    QVERIFY(list.writeWhyLog(path));
    QCOMPARE(readAll(path), list.whyLogText());
    QString error;
    // As with the export, the failed write must report an error and leave the log written before
    // unchanged.
    QVERIFY(!list.writeWhyLog(dir.path(), &error)); // a folder: cannot be written
    QVERIFY(!error.isEmpty());
    QCOMPARE(readAll(path), list.whyLogText());
}

// Supplies main() with a QCoreApplication, which gives signals and slots without needing a
// display. The .moc include after it is required because the class with Q_OBJECT is defined in
// this .cpp and not in a header.
QTEST_GUILESS_MAIN(TestFilter)
#include "tst_filter.moc"
