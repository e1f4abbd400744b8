#include "settings/store.h"

#include "files/durablefile.h"
#include "log/logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QVariant>

#include <algorithm>

namespace {

// The key's unnamed default value; its presence makes a created key exist while it is empty.
const QString kKeyMarker = QStringLiteral(".");

QString &storeFileOverride()
{
    static QString path;
    return path;
}

QString rootName(RegistryKey::Root root)
{
    return root == RegistryKey::Root::LocalMachine ? QStringLiteral("HKEY_LOCAL_MACHINE")
                                                   : QStringLiteral("HKEY_CURRENT_USER");
}

bool storeIsIniFile()
{
#ifdef Q_OS_WIN
    return !storeFileOverride().isEmpty();
#else
    return true;
#endif
}

// The folder and the file are made private before anything is written: the file holds
// enciphered passwords, and QSettings keeps the permissions of a file that exists.
void prepareStoreFile(const QString &filePath)
{
    const QFileInfo info(filePath);
    QDir dir = info.absoluteDir();
    if (!dir.exists()) {
        // Each missing folder owner-only at its making, whatever the umask (mkpath would make
        // them 0777 less the umask).
        QStringList missing;
        for (QDir at = dir; !at.exists() && !at.isRoot(); at.setPath(QFileInfo(at.path()).path()))
            missing.prepend(at.path());
        for (const QString &path : std::as_const(missing))
            QDir().mkdir(path,
                         QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    // The folder may have been made by someone else first (the window position file lives in
    // it too), with looser permissions.
    const auto privateDir =
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    const auto userBits = QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser;
    if ((QFile::permissions(dir.absolutePath()) & ~userBits) != privateDir)
        QFile::setPermissions(dir.absolutePath(), privateDir);
    if (!info.exists()) {
        QFile file(filePath);
        file.open(QIODevice::WriteOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
}

void keepStoreFilePrivate(const QString &filePath)
{
    const auto wanted = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    if (QFile::permissions(filePath) != wanted)
        QFile::setPermissions(filePath, wanted);
}

// QSettings reads the file as UTF-8: other bytes become U+FFFD and are written back so.
bool validUtf8(QByteArrayView bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoding happens as the text is made.
    [[maybe_unused]] const QString text = utf8.decode(bytes);
    return !utf8.hasError();
}

// Whether the next write gives back every line of the file: QSettings reads past what it does
// not understand (a line without "=", text after a section's "]", a comment, the earlier of two
// equal keys) without an error and writes the file anew without it.
bool writtenBackWhole(const QByteArray &content)
{
    // A NUL byte is never written by the store, and its last line always ends: either means
    // the file was damaged (a crash, a disk error) or cut short.
    if (content.contains('\0') || (!content.isEmpty() && !content.endsWith('\n')) ||
        !validUtf8(content))
        return false;
    QSet<QByteArray> keys;
    QByteArray section;
    for (QByteArray line : content.split('\n')) {
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        if (line.startsWith('[')) {
            if (!line.endsWith(']') || line.indexOf(']') != line.size() - 1)
                return false;
            section = line;
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        if (equals <= 0 || line.startsWith(';') || line.startsWith('#'))
            return false;
        // A line ending in an odd number of backslashes goes on in the next one: not what the
        // store writes ("\\" is an escaped backslash).
        qsizetype backslashes = 0;
        while (backslashes < line.size() && line[line.size() - 1 - backslashes] == '\\')
            ++backslashes;
        if (backslashes % 2 == 1)
            return false;
        const QByteArray key = section + '\n' + line.left(equals).trimmed();
        if (keys.contains(key))
            return false;
        keys.insert(key);
    }
    return true;
}

// A section or key name as the file holds it, as QSettings names it: "%XX" and "%UXXXX" are
// escapes, "\\" in a key separates groups.
QString unescapedIniName(const QByteArray &name)
{
    QString out;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '\\') {
            out += QLatin1Char('/');
        } else if (c == '%' && i + 5 < name.size() && name[i + 1] == 'U') {
            bool ok = false;
            const ushort code = name.mid(i + 2, 4).toUShort(&ok, 16);
            if (!ok)
                return QString();
            out += QChar(code);
            i += 5;
        } else if (c == '%' && i + 2 < name.size()) {
            bool ok = false;
            const int code = name.mid(i + 1, 2).toInt(&ok, 16);
            if (!ok)
                return QString();
            out += QChar(code);
            i += 2;
        } else {
            out += QLatin1Char(c);
        }
    }
    return out;
}

// The values whose line is damaged: it holds a NUL byte or bytes that are not UTF-8, or it is
// the last line and was cut (no line end). Their text cannot be trusted (a password would be sent
// wrong): they are not used, and they stay only in the ".damaged" copy.
QStringList damagedValues(const QByteArray &content)
{
    QStringList keys;
    QString section;
    const QList<QByteArray> lines = content.split('\n');
    for (qsizetype n = 0; n < lines.size(); ++n) {
        const QByteArray line = lines[n].trimmed();
        if (line.startsWith('[') && line.endsWith(']')) {
            section = unescapedIniName(line.mid(1, line.size() - 2));
            if (section == QLatin1String("General"))
                section.clear();
            continue;
        }
        const bool cut = n == lines.size() - 1 && !line.isEmpty();
        const qsizetype equals = line.indexOf('=');
        if (equals <= 0 || (!cut && !line.contains('\0') && validUtf8(line)))
            continue;
        const QString key = unescapedIniName(line.left(equals).trimmed());
        if (!key.isEmpty())
            keys << (section.isEmpty() ? key : section + QLatin1Char('/') + key);
    }
    return keys;
}

// Whether the file as written holds a line for each of count keys (the store writes one line
// per value) and ends its last line.
bool holdsEveryKey(const QString &path, int count)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.readAll();
    if (bytes.isEmpty())
        return count == 0;
    if (!bytes.endsWith('\n'))
        return false;
    int lines = 0;
    for (const QByteArray &line : bytes.split('\n')) {
        const QByteArray t = line.trimmed();
        if (!t.isEmpty() && !t.startsWith('[') && t.contains('='))
            ++lines;
    }
    return lines >= count;
}

// The store file as it was, beside it, private like it: ".damaged", or the next free
// ".damaged.N" when an earlier copy holds other bytes.
void keepDamagedCopy(const QString &path, const QByteArray &content)
{
    for (int n = 0; n < 100; ++n) {
        const QString copy = path + QStringLiteral(".damaged") +
                             (n == 0 ? QString() : QLatin1Char('.') + QString::number(n));
        QFile existing(copy);
        if (existing.exists()) {
            if (existing.open(QIODevice::ReadOnly) && existing.readAll() == content)
                return; // kept already
            continue;
        }
        if (QFile::copy(path, copy))
            keepStoreFilePrivate(copy);
        return;
    }
}

} // namespace

RegistryKey::RegistryKey(Root root) : m_root(root) {}

RegistryKey::~RegistryKey() = default;
RegistryKey::RegistryKey(RegistryKey &&) noexcept = default;
RegistryKey &RegistryKey::operator=(RegistryKey &&) noexcept = default;

void RegistryKey::setRoot(Root root)
{
    m_root = root;
    closeKey();
}

QString RegistryKey::storeFilePath()
{
    if (!storeFileOverride().isEmpty())
        return storeFileOverride();
    // GenericConfigLocation follows XDG_CONFIG_HOME, so tests and a demo can move the store.
    // The window position file "quellmail.ini" lives in the same folder under its own name.
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return base + QStringLiteral("/Quellmail/quellmail-settings.ini");
}

void RegistryKey::setStoreFileOverride(const QString &path)
{
    storeFileOverride() = path;
}

QSettings &RegistryKey::settings() const
{
    if (!m_settings) {
        if (storeIsIniFile()) {
            const QString path = storeFilePath();
            m_settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
            // QSettings keeps what it can read of a damaged file and writes that back at the
            // next change; the file as it was is kept beside it first, private like the store.
            QFile file(path);
            if (file.open(QIODevice::ReadOnly)) {
                const QByteArray content = file.readAll();
                if (m_settings->status() == QSettings::FormatError || !writtenBackWhole(content)) {
                    keepDamagedCopy(path, content);
                    for (const QString &key : damagedValues(content)) {
                        qCDebug(lcStore).noquote()
                            << "A damaged value is not used:" << key << "in" << path;
                        m_settings->remove(key);
                    }
                }
            }
        } else {
            m_settings = std::make_unique<QSettings>(rootName(m_root), QSettings::NativeFormat);
        }
    }
    return *m_settings;
}

bool RegistryKey::validName(const QString &name)
{
    return !name.isEmpty() && name != kKeyMarker && !name.contains(QLatin1Char('/')) &&
           !name.contains(QLatin1Char('\\'));
}

bool RegistryKey::groupOf(const QString &path, QString *group) const
{
    QStringList parts;
    // "\Software\Quell Mail\Accounts\" + name: empty components (the leading backslash, a
    // doubled or trailing one) carry no name, as in the registry.
    for (const QString &part : path.split(QLatin1Char('\\'), Qt::SkipEmptyParts)) {
        if (part.contains(QLatin1Char('/')) || part == kKeyMarker)
            return false;
        parts << part;
    }
    if (storeIsIniFile())
        parts.prepend(rootName(m_root));
    else if (parts.isEmpty())
        return false;
    *group = parts.join(QLatin1Char('/'));
    return true;
}

void RegistryKey::commit(const char *what)
{
    QSettings &s = settings();
    QByteArray before;
    if (storeIsIniFile()) {
        prepareStoreFile(s.fileName());
        QFile file(s.fileName());
        if (file.open(QIODevice::ReadOnly))
            before = file.readAll();
    }
    s.sync();
    // On a full disk Qt 6.4's QSettings reports the write done and leaves the file empty or cut
    // (its QSaveFile commits what the failed buffered write left): the file is read back, and
    // when it does not hold every key the old text goes back through the one durable writer.
    if (storeIsIniFile() && s.status() != QSettings::AccessError &&
        !holdsEveryKey(s.fileName(), int(s.allKeys().size()))) {
        QString error;
        const bool restored = DurableFile::writeWhole(s.fileName(), before, &error);
        m_settings.reset();
        qCDebug(lcStore).noquote() << "Writing" << storeFilePath() << "failed:" << what
                                   << (restored ? "(the old file is back)" : error);
        throw StoreError(QStringLiteral("The settings could not be saved (%1: the file could not "
                                        "be written whole; is the disk full?).")
                             .arg(QString::fromLatin1(what)));
    }
    // A FormatError stays from reading a damaged file (kept as ".damaged"); the write itself
    // went through. Only an access error means the change is not on disk.
    if (s.status() == QSettings::AccessError) {
        // A fresh QSettings next time: this one keeps its error state.
        m_settings.reset();
        qCDebug(lcStore).noquote() << "Writing" << s.fileName() << "failed:" << what;
        throw StoreError(
            QStringLiteral("The settings could not be saved (%1: the file cannot be written).")
                .arg(QString::fromLatin1(what)));
    }
    if (storeIsIniFile())
        keepStoreFilePrivate(s.fileName());
}

bool RegistryKey::openKey(const QString &path, bool create)
{
    QString group;
    if (!groupOf(path, &group))
        return false;
    if (!keyExists(path)) {
        if (!create)
            return false;
        try {
            QSettings &s = settings();
            if (storeIsIniFile())
                prepareStoreFile(s.fileName());
            // Parents are made too, and each stays when its last subkey goes, as in the registry.
            const QStringList parts = group.split(QLatin1Char('/'));
            const int first = storeIsIniFile() ? 2 : 1;
            for (int n = first; n <= parts.size(); ++n) {
                const QString prefix = QStringList(parts.mid(0, n)).join(QLatin1Char('/'));
                s.beginGroup(prefix);
                const bool exists = !s.childKeys().isEmpty() || !s.childGroups().isEmpty();
                s.endGroup();
                if (!exists)
                    s.setValue(prefix + QLatin1Char('/') + kKeyMarker, QString());
            }
            commit("creating a key");
        } catch (const StoreError &) {
            return false;
        }
    }
    m_open = true;
    m_path = path;
    m_group = group;
    return true;
}

void RegistryKey::closeKey()
{
    m_open = false;
    m_path.clear();
    m_group.clear();
}

bool RegistryKey::valueExists(const QString &name) const
{
    if (!m_open || !validName(name))
        return false;
    return settings().contains(m_group + QLatin1Char('/') + name);
}

QString RegistryKey::readString(const QString &name) const
{
    if (!m_open || !validName(name))
        return QString();
    const QVariant v = settings().value(m_group + QLatin1Char('/') + name);
    if (!v.isValid())
        return QString();
    if (v.metaType().id() != QMetaType::QString)
        throw StoreError(QStringLiteral("The stored value \"%1\" is not text.").arg(name));
    return v.toString();
}

void RegistryKey::writeString(const QString &name, const QString &value)
{
    if (!m_open)
        throw StoreError(QStringLiteral("No settings key is open."));
    if (!validName(name))
        throw StoreError(QStringLiteral("\"%1\" cannot be a settings name.").arg(name));
    QSettings &s = settings();
    if (storeIsIniFile())
        prepareStoreFile(s.fileName());
    s.setValue(m_group + QLatin1Char('/') + name, value);
    commit("writing a value");
}

void RegistryKey::writeStrings(const QList<QPair<QString, QString>> &values)
{
    if (!m_open)
        throw StoreError(QStringLiteral("No settings key is open."));
    for (const auto &v : values) {
        if (!validName(v.first))
            throw StoreError(QStringLiteral("\"%1\" cannot be a settings name.").arg(v.first));
    }
    QSettings &s = settings();
    if (storeIsIniFile())
        prepareStoreFile(s.fileName());
    for (const auto &v : values)
        s.setValue(m_group + QLatin1Char('/') + v.first, v.second);
    commit("writing values");
}

void RegistryKey::deleteValue(const QString &name)
{
    if (!m_open || !validName(name))
        return;
    QSettings &s = settings();
    const QString key = m_group + QLatin1Char('/') + name;
    if (!s.contains(key))
        return;
    s.remove(key);
    // The open key stays, as in the registry, when its last value goes.
    s.setValue(m_group + QLatin1Char('/') + kKeyMarker, QString());
    commit("deleting a value");
}

QStringList RegistryKey::valueNames() const
{
    if (!m_open)
        return {};
    QSettings &s = settings();
    s.beginGroup(m_group);
    QStringList names = s.childKeys();
    s.endGroup();
    names.removeAll(kKeyMarker);
    return names;
}

bool RegistryKey::keyExists(const QString &path) const
{
    QString group;
    if (!groupOf(path, &group))
        return false;
    QSettings &s = settings();
    s.beginGroup(group);
    const bool exists = !s.childKeys().isEmpty() || !s.childGroups().isEmpty();
    s.endGroup();
    return exists;
}

QStringList RegistryKey::getKeyNames() const
{
    if (!m_open)
        return {};
    QSettings &s = settings();
    s.beginGroup(m_group);
    QStringList names = s.childGroups();
    s.endGroup();
    std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) {
        const int c = QString::compare(a, b, Qt::CaseInsensitive);
        return c != 0 ? c < 0 : QString::compare(a, b, Qt::CaseSensitive) < 0;
    });
    return names;
}

void RegistryKey::deleteKey(const QString &path)
{
    QString group;
    if (!groupOf(path, &group))
        return;
    if (!keyExists(path))
        return;
    QSettings &s = settings();
    s.remove(group);
    if (m_open && (m_group == group || m_group.startsWith(group + QLatin1Char('/'))))
        closeKey();
    commit("deleting a key");
}
