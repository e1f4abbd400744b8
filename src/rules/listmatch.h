#pragma once

#include <QByteArray>

// What the spammer list says of one message's header block (filter/headermatch.h matches it):
// here, below the list, because the rules weigh it in their order of precedence.
enum class MatchOutcome
{
    Clean,
    Exempt,
    Spam
};

struct MatchResult
{
    MatchOutcome outcome = MatchOutcome::Clean;
    QByteArray entry; // the blocking entry that caught the message (Spam only)
    bool operator==(const MatchResult &o) const { return outcome == o.outcome && entry == o.entry; }
};
