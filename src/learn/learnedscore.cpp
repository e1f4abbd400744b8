/*
 * Turns the model's score into a band and a readable verdict, and keeps the model in a file that
 * several processes may change. A verdict splits the evidence into tokens for and against spam,
 * strongest first, and its summary shows the side the score leans to. Changes go through one
 * sequence under an exclusive lock: read the file, apply the change, write it back if something
 * changed.
 */
#include "learnedscore.h"

#include "headertokens.h"

#include "files/durablefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <QLockFile>

#ifndef Q_OS_WIN
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace LearnedScore {

Band bandOf(double score)
{
    // A score equal to a threshold belongs to the higher band.
    return score >= DeleteThreshold   ? Band::Spam
           : score >= UnsureThreshold ? Band::Unsure
                                      : Band::Ham;
}

const char *bandWord(Band band)
{
    return band == Band::Spam ? "spam" : band == Band::Unsure ? "unsure" : "ham";
}

QString Verdict::summary(int tokens) const
{
    QString s = QString::number(score, 'f', 3);
    // At exactly 0.5 the spam side is shown. The result reads like "0.962 (from.dom:example.com
    // 0.90)".
    const QList<Token> &strongest = score >= 0.5 ? forSpam : againstSpam;
    if (!strongest.isEmpty()) {
        QStringList parts;
        // first() must not be asked for more than the list holds.
        for (const Token &t : strongest.first(qMin<qsizetype>(tokens, strongest.size())))
            parts << QString::fromUtf8(t.text) + QLatin1Char(' ') +
                         QString::number(t.probability, 'f', 2);
        s += QStringLiteral(" (") + parts.join(QStringLiteral(", ")) + QLatin1Char(')');
    }
    return s;
}

Verdict judge(const LearnedModel &model, const HeaderTokens &tokens)
{
    Verdict v;
    std::vector<LearnedModel::Evidence> evidence;
    v.score = model.score(tokens.hashes(), &evidence);
    v.band = bandOf(v.score);
    // The evidence comes strongest first, so appending keeps both lists in that order.
    for (const LearnedModel::Evidence &e : evidence) {
        QByteArray text = tokens.text(e.hash);
        // Without kept texts the hash in hex stands in for the token.
        if (text.isEmpty())
            text = "#" + QByteArray::number(e.hash, 16);
        (e.probability >= 0.5 ? v.forSpam : v.againstSpam).append({text, e.probability});
    }
    return v;
}

QString defaultPath()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/Quellmail/Learned.dat");
}

bool loadFile(const QString &path, LearnedModel *model, QString *error)
{
    QFile file(path);
    // A file not yet written is an empty model, not an error, so the first update can start from
    // it. The parameters are kept.
    if (!file.exists()) {
        *model = LearnedModel(model->parameters());
        return true;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return false;
    }
    const QByteArray bytes = file.readAll();
    // readAll() returns what it got even after an error; without this check a failed read would be
    // reported as a damaged file.
    if (file.error() != QFileDevice::NoError) {
        *error = file.errorString();
        return false;
    }
    return model->load(bytes, error);
}

bool saveFile(const QString &path, const LearnedModel &model, QString *error)
{
    // The model names the user's correspondents: owner-only, as every folder and file here.
    return DurableFile::makeFolder(QFileInfo(path).absolutePath(), error) &&
           DurableFile::writeWhole(path, model.save(), error);
}

ModelLock::ModelLock(const QString &modelPath) : m_path(modelPath + QStringLiteral(".lock")) {}

bool ModelLock::acquire(QString *error)
{
    // Opening the lock file can create the file but not its folder.
    if (!DurableFile::makeFolder(QFileInfo(m_path).absolutePath(), error))
        return false;
#ifdef Q_OS_WIN
    // No flock: QLockFile, whose file names its process, so a crashed holder's is taken over.
    if (m_lock)
        return true;
    m_lock = std::make_unique<QLockFile>(m_path);
    // 0 turns off expiry by age, so a slow but living holder keeps its lock.
    m_lock->setStaleLockTime(0);
    if (!m_lock->lock()) {
        *error = QStringLiteral("cannot lock %1").arg(m_path);
        m_lock.reset();
        return false;
    }
    return true;
#else
    // A second open and flock here would wait for the lock this object already holds.
    if (m_fd >= 0)
        return true;
    const QByteArray name = QFile::encodeName(m_path);
    // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor and holding the
    // lock after it is closed here.
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = QStringLiteral("cannot open %1: %2")
                     .arg(m_path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // flock, not fcntl: the lock belongs to this open file, so another ModelLock in this
    // process waits too, and closing some other descriptor of the file does not drop it.
    int r;
    // A signal can interrupt the wait, which is then taken up again.
    do
        r = ::flock(fd, LOCK_EX);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        *error = QStringLiteral("cannot lock %1: %2")
                     .arg(m_path, QString::fromLocal8Bit(std::strerror(errno)));
        ::close(fd);
        return false;
    }
    // Stored only once locked, so m_fd >= 0 means the lock is held.
    m_fd = fd;
    return true;
#endif
}

ModelLock::~ModelLock()
{
#ifndef Q_OS_WIN
    if (m_fd >= 0)
        ::close(m_fd); // releases the lock
#endif
}

bool update(const QString &path, const std::function<bool(LearnedModel &)> &change, QString *error,
            bool *readFailed)
{
    if (readFailed)
        *readFailed = false;
    // Held until return, across both read and write. Otherwise two processes could both read 5
    // messages, each add one, and the later save would leave 6 instead of 7.
    ModelLock lock(path);
    if (!lock.acquire(error))
        return false;
    LearnedModel model;
    if (!loadFile(path, &model, error)) {
        // Tells an unreadable model from a failed lock or save. The file is left as it is, not
        // overwritten with an empty model.
        if (readFailed)
            *readFailed = true;
        return false;
    }
    // When change reports nothing changed, this succeeds without writing.
    return !change(model) || saveFile(path, model, error);
}

} // namespace LearnedScore
