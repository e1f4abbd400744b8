#pragma once

#include "rules/listmatch.h"

#include <QByteArray>
#include <QList>

#include <cstddef>
#include <memory>

// The straightforward rule, entry by entry in display order:
//  - an entry containing "*" anywhere is an exemption; its pattern is the entry without its first
//    character; if that pattern is non-empty and occurs, the message is Exempt at once;
//  - any other non-empty entry that occurs becomes the matched entry (the latest one wins);
//  - Spam with the matched entry if there is one, else Clean.
// "Occurs" is a byte-exact, case-sensitive substring search over the whole header block.
MatchResult matchHeader(const QByteArray &header, const QList<QByteArray> &entries);

// The same rule through a multi-pattern automaton built once per list, for lists of tens of
// thousands of entries. Results are identical to matchHeader for every input.
class HeaderMatcher
{
public:
    HeaderMatcher() = default;
    explicit HeaderMatcher(const QList<QByteArray> &entries);
    // The same with a bound on the memory of the table-driven part (the rest walks failure
    // links); results never depend on it. Tests use small bounds to reach both parts.
    HeaderMatcher(const QList<QByteArray> &entries, std::size_t denseBudgetBytes);
    // Rows for the states of the first three or four levels of a million-entry list: deeper
    // rows did not make a scan faster, and cost the whole process their memory.
    static constexpr std::size_t DefaultDenseBudget = 8 * 1024 * 1024;
    // The same from a list's text, one entry per line (CR, LF or CR LF; text after the last
    // break is a last entry) in display order, read in place: no entry is copied out of it.
    static HeaderMatcher fromLines(const QByteArray &lines,
                                   std::size_t denseBudget = DefaultDenseBudget);
    MatchResult match(const QByteArray &header) const;

private:
    struct Automaton;
    std::shared_ptr<const Automaton> m_automaton;
};
