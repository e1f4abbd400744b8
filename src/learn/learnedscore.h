#pragma once

#include "learnedmodel.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

class QLockFile;

class HeaderTokens;

// The learned score as the program uses it: the bands a score falls in, the model's file in
// the user's data folder, and a message's verdict with the tokens that made it.
namespace LearnedScore {

// At or above: deleted, when the user turned the score on and the model is ready.
constexpr double DeleteThreshold = 0.99;
// From here to the delete threshold: kept, and shown as "probably spam".
constexpr double UnsureThreshold = 0.9;
// Decisions of each kind the model needs before its score acts on anything.
constexpr quint32 ReadyDecisions = 20;

enum class Band
{
    Ham,
    Unsure,
    Spam
};
Band bandOf(double score);
// "spam", "unsure", "ham".
const char *bandWord(Band band);
inline bool ready(const LearnedModel &m)
{
    return m.spamMessages() >= ReadyDecisions && m.hamMessages() >= ReadyDecisions;
}

// One message's score, with its strongest tokens for and against (texts as the tokenizer
// names them, "from.rdom:example.com"), most telling first.
struct Verdict
{
    double score = 0.5;
    Band band = Band::Ham;
    struct Token
    {
        QByteArray text;
        double probability = 0.5;
    };
    QList<Token> forSpam;
    QList<Token> againstSpam;
    // The strongest few, for a log row: "0.998 (from.rdom:example.com 0.99, ...)".
    QString summary(int tokens = 3) const;
};
Verdict judge(const LearnedModel &model, const HeaderTokens &tokens);

// The model's file: Learned.dat in the program's data folder (beside Deleted).
QString defaultPath();
// Reads the model at path; a missing file is an empty model (true). False with *error for a
// file that cannot be read or is damaged: the caller must not write over it unasked.
bool loadFile(const QString &path, LearnedModel *model, QString *error);
// Writes the model whole (a reader finds the old file or the new one, never half).
bool saveFile(const QString &path, const LearnedModel &model, QString *error);

// The model file's lock between processes (the window, quellmail-cli, a second window): whoever
// changes the model holds it from reading the file to writing it, so no process writes a model
// over decisions another one learned meanwhile. Scoring alone needs no lock: a reader finds
// the old file or the new one. The lock is the file path + ".lock", kept once made (removing
// it would let two processes hold two different files). Held until destruction.
class ModelLock
{
public:
    explicit ModelLock(const QString &modelPath);
    ~ModelLock();
    ModelLock(const ModelLock &) = delete;
    ModelLock &operator=(const ModelLock &) = delete;
    // Waits until no other process holds the lock; false with *error when the lock file
    // cannot be made or locked.
    bool acquire(QString *error);

private:
    QString m_path;
    int m_fd = -1;                     // the flock'ed lock file
    std::unique_ptr<QLockFile> m_lock; // where there is no flock
};

// Reads the model at path under its lock, lets change update it, and writes it whole when
// change says it changed. False with *error when the lock, the read or the write failed
// (*readFailed tells the read from the others); the file then stays as it was.
bool update(const QString &path, const std::function<bool(LearnedModel &)> &change, QString *error,
            bool *readFailed = nullptr);

} // namespace LearnedScore
