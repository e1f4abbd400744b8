/*
 * Trains, queries and resets the learned spam score from the command line. The messages' headers
 * are read from the given paths first; scoring then loads the model and only reads it, while
 * learning and unlearning turn the headers into tokens and change the model inside
 * LearnedScore::update(). The same model variable is filled by either way and feeds the closing
 * report. Forgetting removes the model's file under a lock, without loading it.
 */
#include "subcommands.h"

#include "learn/headertokens.h"
#include "learn/learnedscore.h"
#include "learn/mailsource.h"
#include "rules/headerblock.h"
#include "text/displaytext.h"

#include <QFile>
#include <QFileInfo>

namespace {

// Prints the message as it is, so a caller that quotes an argument must sanitize it first, as
// runLearn() does for an unknown command.
int usage(QTextStream &err, const QString &message)
{
    err << "quellmail-cli learn: " << message << "\n"
        << "Try \"quellmail-cli learn --help\".\n";
    return ExitCode::Usage;
}

// Shared by plain loading and by a failed read inside update(). Both happen before anything is
// written, which is why it can say that nothing was changed.
void unusable(const QString &path, const QString &error, QTextStream &err)
{
    err << "quellmail-cli learn: the learned score's file " << DisplayText::sanitized(path, 200)
        << " cannot be used: " << DisplayText::sanitized(error)
        << "\n  Nothing was changed; \"quellmail-cli learn forget\" drops it.\n";
}

// Reports the failure itself, so callers only have to return.
bool loadModel(const QString &path, LearnedModel *model, QTextStream &err)
{
    QString error;
    if (LearnedScore::loadFile(path, model, &error))
        return true;
    unusable(path, error, err);
    return false;
}

// Collects the headers of all paths in one list and gives up at the first one that cannot be read.
// Callers then stop, so a mistyped path does not leave half of the messages learned.
bool readSources(const QStringList &paths, QList<MailSource::Header> *headers, QTextStream &err)
{
    for (const QString &p : paths) {
        QString error;
        if (!MailSource::read(p, headers, &error)) {
            err << "quellmail-cli learn: cannot read " << DisplayText::sanitized(error, 300)
                << "\n";
            return false;
        }
    }
    return true;
}

QString readiness(const LearnedModel &m)
{
    // The test and the number in the text below both come from LearnedScore, so they stay in step.
    // The help text has its numbers typed in.
    if (LearnedScore::ready(m))
        return QStringLiteral("ready: it acts where it is turned on");
    return QStringLiteral("not ready: it acts only after %1 decisions of each kind, and is shown "
                          "until then")
        .arg(LearnedScore::ReadyDecisions);
}

} // namespace

const char learnHelp[] =
    "quellmail-cli learn spam PATH...\n"
    "quellmail-cli learn ham PATH...\n"
    "  Teach the learned score: the messages at PATH are spam (or wanted). A PATH is a\n"
    "  message file (.eml), an mbox file, or a Maildir folder (its cur and new); only the\n"
    "  header blocks are read. A message learned before as the other kind is taken back\n"
    "  from that side; one learned as the same kind counts once.\n"
    "quellmail-cli learn unlearn PATH...\n"
    "  Take the decisions about these messages back.\n"
    "quellmail-cli learn score PATH...\n"
    "  One line per message: score (0 wanted to 1 spam), TAB, verdict (spam at or above\n"
    "  0.99, unsure from 0.9, else ham), TAB, the message's file.\n"
    "quellmail-cli learn stats\n"
    "  The decisions learned, the tokens kept, the model's file.\n"
    "quellmail-cli learn forget\n"
    "  Drop the model: every decision learned so far.\n"
    "  The model is the file Learned.dat in the program's data folder. Its score acts on\n"
    "  nothing until the model has 20 decisions of each kind and the score is turned on.\n";

int runLearn(const QStringList &args, QTextStream &out, QTextStream &err)
{
    // Only the first argument is tested: after a command name, --help is taken as a PATH, or
    // refused by stats and forget. Without arguments the help goes to `err` with a failing code;
    // when asked for, it goes to `out` with Ok.
    if (args.isEmpty() || args.first() == QLatin1String("--help") ||
        args.first() == QLatin1String("-h")) {
        (args.isEmpty() ? err : out) << learnHelp;
        return args.isEmpty() ? ExitCode::Usage : ExitCode::Ok;
    }
    const QString &what = args.first();
    const QStringList paths = args.mid(1);
    const QString path = LearnedScore::defaultPath();
    LearnedModel model;

    if (what == QLatin1String("stats") || what == QLatin1String("forget")) {
        if (!paths.isEmpty())
            return usage(err, QStringLiteral("learn %1 takes no arguments").arg(what));
        // Handled before loadModel(), because forget is the way out when the file can no longer be
        // read.
        if (what == QLatin1String("forget")) {
            // Under the lock: a learn that read the model before would write it back.
            LearnedScore::ModelLock lock(path);
            QString error;
            QFile file(path);
            // The order matters: without a file the lock is not tried and forgetting succeeds, and
            // remove() runs only once the lock is held. If remove() is what fails, `error` is
            // still empty and the file's own error text is printed.
            if (file.exists() && (!lock.acquire(&error) || !file.remove())) {
                err << "quellmail-cli learn: cannot remove " << DisplayText::sanitized(path, 200)
                    << ": " << DisplayText::sanitized(error.isEmpty() ? file.errorString() : error)
                    << "\n";
                return ExitCode::Usage;
            }
            out << "The learned score is forgotten: no decisions are kept.\n";
            return ExitCode::Ok;
        }
        if (!loadModel(path, &model, err))
            return ExitCode::Usage;
        out << "decisions: " << model.spamMessages() << " spam, " << model.hamMessages()
            << " wanted\n"
            << "tokens: " << model.tokenCount() << "\n"
            << "file: " << DisplayText::sanitized(path, 200) << " ("
            << (QFileInfo::exists(path)
                    ? QString::number(QFileInfo(path).size()) + QStringLiteral(" bytes")
                    : QStringLiteral("not written yet"))
            << ")\n"
            << readiness(model) << "\n";
        return ExitCode::Ok;
    }

    const bool spam = what == QLatin1String("spam");
    const bool ham = what == QLatin1String("ham");
    const bool unlearn = what == QLatin1String("unlearn");
    const bool score = what == QLatin1String("score");
    // Past this check exactly one of the four flags is true, so further down "not unlearn and not
    // spam" can only mean ham.
    if (!spam && !ham && !unlearn && !score)
        return usage(err, QStringLiteral("unknown learn command \"") +
                              DisplayText::sanitized(what, 100) + QLatin1Char('"'));
    if (paths.isEmpty())
        return usage(err, QStringLiteral("learn %1 needs at least one PATH").arg(what));
    QList<MailSource::Header> headers;
    if (!readSources(paths, &headers, err))
        return ExitCode::Usage;

    if (score) {
        if (!loadModel(path, &model, err))
            return ExitCode::Usage;
        for (const MailSource::Header &h : headers) {
            const double s = model.score(HeaderTokens::of(h.header).hashes());
            // The verdict comes from the unrounded score, so the two columns can seem to differ:
            // 0.98996 prints as 0.9900 but is below 0.99 and reads as unsure.
            out << QString::number(s, 'f', 4) << '\t'
                << LearnedScore::bandWord(LearnedScore::bandOf(s)) << '\t'
                << DisplayText::sanitized(h.where, 300) << '\n';
        }
        // Goes to `err`, so `out` keeps exactly one line per message.
        if (!LearnedScore::ready(model))
            err << "quellmail-cli learn: the model has " << model.spamMessages() << " spam and "
                << model.hamMessages() << " wanted decisions; " << readiness(model) << ".\n";
        return ExitCode::Ok;
    }

    // Tokens before the lock: it is held only while the model is read, changed and written.
    struct Item
    {
        // Identifies the message in the model, which is how a repeated or reversed decision is
        // noticed.
        quint64 fingerprint;
        HeaderTokens tokens;
    };
    std::vector<Item> items;
    int empty = 0;
    for (const MailSource::Header &h : headers) {
        const HeaderBlock block(h.header);
        // Without fields there is nothing to learn from. The message is counted and left out, and
        // the others go on.
        if (block.fields().isEmpty()) {
            ++empty;
            err << "quellmail-cli learn: no header fields in "
                << DisplayText::sanitized(h.where, 300) << ": left out\n";
            continue;
        }
        items.push_back({HeaderTokens::fingerprint(block), HeaderTokens(block)});
    }
    int changed = 0, same = 0, reversed = 0;
    QString error;
    bool readFailed = false;
    const bool ok = LearnedScore::update(
        path,
        [&](LearnedModel &m) {
            for (const Item &item : items) {
                // Must be asked before learn(), which changes the answer. A negative value means
                // the message was not learned yet.
                const int before = m.learnedAs(item.fingerprint);
                if (unlearn) {
                    (m.unlearn(item.fingerprint, item.tokens.hashes()) ? changed : same) += 1;
                } else if (m.learn(item.fingerprint, item.tokens.hashes(), spam)) {
                    ++changed;
                    // learn() returned true, so a message known before was of the other kind.
                    // Teaching ham with one new message, one known as spam and one known as ham
                    // gives changed 2, reversed 1 and same 1.
                    reversed += before >= 0;
                } else {
                    ++same;
                }
            }
            // Copied out for the report, which is printed after update() has returned.
            model = m;
            // Tells update() whether the model differs from what was read.
            return changed > 0;
        },
        &error, &readFailed);
    if (!ok) {
        // Tells a model that could not be read, where forget helps, from one that could not be
        // written.
        if (readFailed) {
            unusable(path, error, err);
            return ExitCode::Usage;
        }
        err << "quellmail-cli learn: cannot write " << DisplayText::sanitized(path, 200) << ": "
            << DisplayText::sanitized(error) << "\n  Nothing was learned.\n";
        return ExitCode::StoreFailed;
    }
    if (unlearn)
        out << "Taken back: " << changed << " messages (" << same << " were not learned).\n";
    else
        out << "Learned " << changed << " messages as " << (spam ? "spam" : "wanted") << " ("
            << reversed << " of them taken back from " << (spam ? "wanted" : "spam") << ", " << same
            << " learned so before).\n";
    out << "The model holds " << model.spamMessages() << " spam and " << model.hamMessages()
        << " wanted decisions, " << model.tokenCount() << " tokens; " << readiness(model) << ".\n";
    // Fails only when every message was left out for lack of fields. One usable message is enough
    // for Ok, even if it was learned before, and so is a source that holds no messages at all.
    return empty > 0 && changed == 0 && same == 0 ? ExitCode::Usage : ExitCode::Ok;
}
