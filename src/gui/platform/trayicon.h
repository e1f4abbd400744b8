#pragma once

#include <QIcon>
#include <QObject>
#include <QString>

class QMenu;
class QSystemTrayIcon;

// The tray icon: icon, tooltip, a left double-click and a right-button menu.
// Shows only where the desktop has a system tray; elsewhere it holds its tooltip, shows nothing,
// and available() is false, so the window never hides beyond reach.
class TrayIcon : public QObject
{
    Q_OBJECT
public:
    static constexpr int kMaxToolTip = 62;

    explicit TrayIcon(QObject *parent = nullptr);
    ~TrayIcon() override;

    // Whether a system tray exists. Tests force an answer (1 yes, 0 no, -1 ask the desktop).
    static bool systemTrayAvailable();
    static void setAvailabilityOverride(int available);

    // Whether the icon is in a tray now.
    bool available() const;
    void setIcon(const QIcon &icon);
    // Stores the text cut to its first 62 characters and shows it.
    void setToolTip(const QString &text);
    QString toolTip() const { return m_toolTip; }
    // Opened by the right button; not owned.
    void setMenu(QMenu *menu);
    void show();
    void hide();
    // A desktop notification from the icon (a balloon or the desktop's notice), with the
    // information or the warning icon. Shown only while the icon is in a tray; requested (and
    // kept as the last message) in any case.
    void showMessage(const QString &title, const QString &text, bool warning = false);
    QString lastMessageTitle() const { return m_lastMessageTitle; }
    QString lastMessage() const { return m_lastMessage; }

signals:
    void doubleClicked();
    void messageRequested(const QString &title, const QString &text, bool warning);
    // The user clicked the last notification.
    void messageClicked();

private:
    QSystemTrayIcon *m_tray = nullptr;
    QString m_toolTip;
    QString m_lastMessageTitle;
    QString m_lastMessage;
};
