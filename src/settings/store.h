#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <exception>
#include <memory>

class QSettings;

// A failure of the settings store: a value that is not text, a write without an open key, or
// a file that could not be saved. The message is the program's own text, safe to show.
struct StoreError : public std::exception
{
    QString message;
    explicit StoreError(QString msg) : message(std::move(msg)) {}
    const char *what() const noexcept override { return "StoreError"; }
};

// The registry-like accessor every handler opens for its own short work and drops before it
// returns. Key paths are absolute with a leading backslash ("\Software\Quell Mail\Options").
//
// Backing: on Windows the native registry under HKEY_CURRENT_USER / HKEY_LOCAL_MACHINE at the
// given paths. Elsewhere one INI file, storeFilePath(), in the user's configuration folder
// ($XDG_CONFIG_HOME, else ~/.config): "Quellmail/quellmail-settings.ini". Keys are INI groups
// (the backslashes of a path become QSettings' "/"), values are entries of their group; the
// local-machine root lives in the same file under the group "LocalMachine", since there is no
// machine-wide store a user may write. The file holds enciphered passwords: it is kept 0600 and
// its folder 0700. A file that does not parse completely (bytes QSettings cannot read, lines that
// are not INI, comments, a key twice, a NUL byte, bytes that are not UTF-8, a last line cut short)
// would lose those bytes at the next write: it is kept beside the store first, as
// "quellmail-settings.ini.damaged" (".damaged.1" and on when an older copy holds other bytes). A
// value on a line with a NUL byte or bytes that are not UTF-8, or on a cut last line, is not used
// (read as missing, left out of the next write): a damaged password is never sent.
//
// A key exists when it holds a value or a subkey, or when it was created by openKey(create):
// creation writes the key's unnamed default value "." (the same name QSettings uses for the
// registry's default value), so an empty key survives in a file format that has no empty groups.
// "." is therefore not a value name a caller can use.
//
// Names: key and value names may contain blanks and any character except "/" and "\" (the
// path separators); a path component with either is refused. Every change is written to disk
// at once (QSettings writes through a temporary file and renames it, so a crash leaves the old
// file or the new one); a failed write throws StoreError.
class RegistryKey
{
public:
    enum class Root
    {
        CurrentUser,
        LocalMachine
    };

    explicit RegistryKey(Root root = Root::CurrentUser);
    ~RegistryKey();
    RegistryKey(const RegistryKey &) = delete;
    RegistryKey &operator=(const RegistryKey &) = delete;
    RegistryKey(RegistryKey &&) noexcept;
    RegistryKey &operator=(RegistryKey &&) noexcept;

    // Selects the root for the paths that follow and closes the current key.
    void setRoot(Root root);
    Root root() const { return m_root; }

    // Opens the key at path, creating it (and its parents) when create is set. A failure (no
    // such key, a refused name, a file that cannot be written) leaves the current key as it was.
    bool openKey(const QString &path, bool create);
    void closeKey();
    bool hasCurrentKey() const { return m_open; }
    QString currentPath() const { return m_path; }

    // Values of the current key. With no key open, reads find nothing and writes throw.
    bool valueExists(const QString &name) const;
    // The text; empty when the value is missing. Throws StoreError for a value that is not text
    // (a list, a number or bytes that the file holds as such).
    QString readString(const QString &name) const;
    // Stores a text value, replacing an old one. Throws StoreError when no key is open, the name
    // is refused, or the file cannot be saved.
    void writeString(const QString &name, const QString &value);
    // Several values in one write of the file: all of them are saved or none.
    void writeStrings(const QList<QPair<QString, QString>> &values);
    // Removes the value; a missing one is no error. Throws StoreError when the file cannot be
    // saved.
    void deleteValue(const QString &name);
    // Names of the current key's values, without the default value.
    QStringList valueNames() const;

    bool keyExists(const QString &path) const;
    // Names of the current key's subkeys, in the store's enumeration order: case-insensitive
    // alphabetical, ties broken case-sensitively (the order the registry lists keys in), so every
    // listing gives the same order. Empty when no key is open.
    QStringList getKeyNames() const;
    // Removes the key at path with all its subkeys and values; a missing key is no error. When
    // the current key lies inside it, it is closed. Throws StoreError when the file cannot be
    // saved.
    void deleteKey(const QString &path);

    // The INI file of the current user's store (not used on Windows).
    static QString storeFilePath();
    // Points the store at another file (tests, a demo); an empty path returns to the default.
    static void setStoreFileOverride(const QString &path);

private:
    // The QSettings group of a path under the current root; empty optional on a refused path.
    bool groupOf(const QString &path, QString *group) const;
    QSettings &settings() const;
    void commit(const char *what);
    static bool validName(const QString &name);

    Root m_root;
    bool m_open = false;
    QString m_path;  // the open key's path as given
    QString m_group; // and its QSettings group
    mutable std::unique_ptr<QSettings> m_settings;
};
