#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

// The main window's position between runs: "quellmail.ini", section "Values", integer keys
// "Left" and "Top", in the per-user configuration folder (Quellmail/ under the generic config
// location, so XDG_CONFIG_HOME moves it). The main window's size is not kept; a resizable
// window keeps its size beside it, in a section of its own (keys "Width" and "Height").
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

    // A window's size from its section; false when missing or not positive whole numbers.
    bool readSize(const QString &section, QSize *size) const;
    // Writes the section's two keys the same way, keeping everything else of the file.
    bool writeSize(const QString &section, const QSize &size) const;

    // Where a window goes without a stored position: the screen's centre, halves rounded
    // toward zero.
    static QPoint centred(const QSize &screen, const QSize &window);
    // A window's frame moved the least distance that puts it wholly inside area (a screen's
    // free area); a frame larger than the area is shrunk to it. A position kept from a larger
    // screen, or from 100 % before a start at 200 %, thus still shows the whole window.
    static QRect fitted(const QRect &frame, const QRect &area);

private:
    QString m_path;
};
