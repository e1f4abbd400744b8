#pragma once

#include <QString>
#include <QStringView>

#include <memory>

// A regular expression in QRegularExpression's syntax (PCRE2, UTF-16, UTF mode) whose matching
// is bounded. QRegularExpression offers no limit, and a pattern like "(a+)+$" takes exponential
// time on some texts: one such rule would hang a run. PCRE2 used directly counts the steps of
// its backtracking matcher (match limit) and bounds its recursion depth and heap, so a match
// that would run away ends with "undecided" instead. Matching runs PCRE2's machine code (JIT)
// first, bounded by the same match limit and its own small stack (32 KiB); a match or no match
// from it is the pattern's answer, and where it reaches a bound the interpreter tries under its
// own bounds, so a pattern the machine code cannot finish is answered as it was without it.
// Compiled once; matching reuses one match block, so one object serves one thread.
class BoundedRegex
{
public:
    enum class Outcome
    {
        NoMatch,
        Match,
        Undecided // the bound was reached (or PCRE2 failed): neither match nor no match
    };

    // Default bounds: far above what any sane header pattern needs on a header's text (a few
    // thousand steps), far below a stall: a million steps is a few milliseconds.
    static constexpr unsigned DefaultMatchLimit = 1000000;
    static constexpr unsigned DefaultDepthLimit = 10000;
    static constexpr unsigned DefaultHeapLimitKiB = 8192;

    BoundedRegex() = default;
    // caseInsensitive as QRegularExpression::CaseInsensitiveOption.
    BoundedRegex(const QString &pattern, bool caseInsensitive,
                 unsigned matchLimit = DefaultMatchLimit);

    bool isValid() const;
    // PCRE2's message and the offset in the pattern, when the pattern did not compile.
    QString errorString() const { return m_error; }

    // withoutSurrogates: the caller has checked the text with withoutSurrogates() already (a
    // rule set asks many patterns of one text).
    Outcome match(QStringView text, bool withoutSurrogates = false) const;
    // True when the text holds no surrogate, so it is valid UTF-16.
    static bool hasNoSurrogates(QStringView text);

private:
    struct State;
    std::shared_ptr<State> m_state;
    QString m_error;
};
