#include "learnedstep.h"

#include "headertokens.h"
#include "learnedscore.h"

#include "rules/rules.h"

namespace LearnedScore {

void apply(const Step &step, RuleMessage &message, Decision *d)
{
    if (!step.model || d->by != Decision::By::Nothing || step.model->spamMessages() == 0 ||
        step.model->hamMessages() == 0)
        return;
    // Hashes alone for the score; the texts only for a message the score has something to
    // say about.
    const double score =
        step.model->score(HeaderTokens(message.block(), message.authservId()).hashes());
    d->learnedScore = score;
    const Band band = bandOf(score);
    if (band == Band::Ham)
        return;
    // A message the user called wanted is wanted when it comes again (a restored copy put
    // back on the server, a resend), whatever its tokens say. Its fingerprint reads every
    // byte of the header: worked out only for a message the score would mark.
    if (step.model->learnedAs(HeaderTokens::fingerprint(message.block())) == 0) {
        d->learnedScore = 0;
        return;
    }
    const Verdict v = judge(*step.model, HeaderTokens(message.block(), message.authservId(), true));
    if (band == Band::Spam && step.acts && ready(*step.model)) {
        d->action = Decision::Action::Delete;
        d->by = Decision::By::LearnedScore;
        d->why = QStringLiteral("learned score ") + v.summary();
        return;
    }
    d->probablySpam = true;
    d->why = QStringLiteral("probably spam: learned score ") + v.summary();
}

bool learnInto(const QString &path, const QList<UserDecision> &decisions, QString *error)
{
    if (decisions.isEmpty())
        return true;
    return update(
        path,
        [&decisions](LearnedModel &model) {
            bool changed = false;
            for (const UserDecision &u : decisions) {
                const HeaderBlock block(u.header);
                if (block.fields().isEmpty())
                    continue;
                changed |= model.learn(HeaderTokens::fingerprint(block),
                                       HeaderTokens(block).hashes(), u.spam);
            }
            return changed;
        },
        error);
}

} // namespace LearnedScore
