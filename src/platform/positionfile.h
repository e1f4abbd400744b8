#pragma once

#include <QPoint>
#include <QSize>
#include <QString>

// The main window's position between runs: "quellmail.ini", section "Values", integer keys
// "Left" and "Top", in the per-user configuration folder (Quellmail/ under the generic config
// location, so XDG_CONFIG_HOME moves it). The size is not kept.
class PositionFile
{
public:
    explicit PositionFile(const QString &path = defaultPath());

    static QString defaultPath();
    QString path() const { return m_path; }

    // False when the file or a key is missing or not a whole number.
    bool read(QPoint *position) const;
    // Writes both keys (text with CR LF line ends, the whole file at once), keeping the file's
    // other contents; false when it cannot be written.
    bool write(const QPoint &position) const;

    // Where a window goes without a stored position: the screen's centre, halves rounded
    // toward zero.
    static QPoint centred(const QSize &screen, const QSize &window);

private:
    QString m_path;
};
