#include "learnedscore.h"

#include "headertokens.h"

#include "files/durablefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace LearnedScore {

Band bandOf(double score)
{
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
    const QList<Token> &strongest = score >= 0.5 ? forSpam : againstSpam;
    if (!strongest.isEmpty()) {
        QStringList parts;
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
    for (const LearnedModel::Evidence &e : evidence) {
        QByteArray text = tokens.text(e.hash);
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
    if (!file.exists()) {
        *model = LearnedModel(model->parameters());
        return true;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return false;
    }
    const QByteArray bytes = file.readAll();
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

} // namespace LearnedScore
