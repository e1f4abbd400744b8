// The spammer list's matcher against a plain reference of its rule: the input is a list (one
// entry a line, as the file holds it) and, after the first NUL byte, a header block. The
// automaton (built from the entries, with a tiny table budget, and from the file's text in
// place) and MatchHeader must all give what the reference gives.
#include "filter/headermatch.h"
#include "filter/spammerlist.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// The failed condition's line on stderr, then the crash libFuzzer keeps the input of.
void checkAt(bool condition, int line)
{
    if (!condition) {
        std::fprintf(stderr, "check failed at line %d\n", line);
        std::abort();
    }
}
#define check(condition) checkAt((condition), __LINE__)

// The rule, entry by entry in list order: an entry with "*" anywhere exempts when the entry
// without its first character occurs; any other non-empty entry that occurs is the match, the
// latest winning.
MatchResult reference(const QByteArray &header, const QList<QByteArray> &entries)
{
    MatchResult result;
    for (const QByteArray &e : entries) {
        if (e.contains('*')) {
            const QByteArray pattern = e.mid(1);
            if (!pattern.isEmpty() && header.contains(pattern))
                return {MatchOutcome::Exempt, {}};
            continue;
        }
        if (!e.isEmpty() && header.contains(e))
            result = {MatchOutcome::Spam, e};
    }
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype nul = input.indexOf('\0');
    const QByteArray lines = nul < 0 ? input : input.left(nul);
    const QByteArray header = nul < 0 ? input : input.mid(nul + 1);
    const QList<QByteArray> entries = SpammerList::parse(lines);

    const MatchResult expected = reference(header, entries);
    check(MatchHeader(header, entries) == expected);
    check(HeaderMatcher(entries).match(header) == expected);
    check(HeaderMatcher(entries, 64).match(header) == expected);
    // parse() drops a byte-order mark ahead of the first entry; the text read in place is fed
    // without one so that both see the same entries.
    if (!lines.startsWith("\xEF\xBB\xBF") && !lines.startsWith("\xFF\xFE") &&
        !lines.startsWith("\xFE\xFF"))
        check(HeaderMatcher::fromLines(lines, 64).match(header) == expected);
    return 0;
}
