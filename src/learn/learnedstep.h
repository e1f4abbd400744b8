#pragma once

#include "learnedmodel.h"

#include <QByteArray>
#include <QList>

class RuleMessage;
struct Decision;

namespace LearnedScore {

// The learned score's place among the verdicts: after trusted entries and keep rules, after
// the list and the rules, it judges what none of them named.
struct Step
{
    const LearnedModel *model = nullptr; // null: no score at all
    // The user turned "Delete by learned score" on (or --learned); the score still acts only
    // once the model is ready.
    bool acts = false;
};

// Works out the score of a message d left undecided: at or above the delete threshold, with
// the step acting and the model ready, d becomes a deletion by the learned score (its why the
// score with its strongest tokens); at or above the unsure threshold otherwise, d stays a keep
// marked probablySpam. A message learned as wanted itself is neither (its score is then 0).
// Decisions made by an entry or a rule are left as they are.
void apply(const Step &step, RuleMessage &message, Decision *d);

// A decision the user made in a run, to learn from afterwards: a deletion (spam) or a
// message kept when asked (wanted).
struct UserDecision
{
    QByteArray header;
    bool spam = true;
};
// Learns decisions into the model file at path under its lock: read afresh (so decisions
// learned meanwhile elsewhere are kept), updated, written whole. False with *error when the file
// cannot be read or written; it then stays as it was.
bool learnInto(const QString &path, const QList<UserDecision> &decisions, QString *error);

} // namespace LearnedScore
