/*
 * Passes icon, tooltip, menu and notification requests on to a QSystemTrayIcon that may be absent.
 * The constructor decides once whether it exists, so each forwarding method tests m_tray first.
 * The tooltip and the last message are stored before that test and can be read back even with no
 * icon.
 */
#include "gui/platform/trayicon.h"

#include <QMenu>
#include <QSystemTrayIcon>

namespace {
// A negative value asks the desktop; 0 or more is a forced answer shared by all instances.
int g_availabilityOverride = -1;
}

bool TrayIcon::systemTrayAvailable()
{
    if (g_availabilityOverride >= 0)
        return g_availabilityOverride != 0;
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void TrayIcon::setAvailabilityOverride(int available)
{
    g_availabilityOverride = available;
}

TrayIcon::TrayIcon(QObject *parent) : QObject(parent)
{
    // Forced off (tests): no icon at all. Otherwise the icon is made even while the desktop
    // has no tray yet (a panel that starts after the program): it appears when the tray does.
    if (g_availabilityOverride == 0)
        return;
    m_tray = new QSystemTrayIcon(this);
    connect(m_tray, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::DoubleClick)
                    emit doubleClicked();
            });
    connect(m_tray, &QSystemTrayIcon::messageClicked, this, &TrayIcon::messageClicked);
}

TrayIcon::~TrayIcon() = default;

bool TrayIcon::available() const
{
    // An object built while the override was 0 stays unavailable even if the override later
    // becomes 1.
    return m_tray != nullptr && systemTrayAvailable();
}

void TrayIcon::setIcon(const QIcon &icon)
{
    if (m_tray)
        m_tray->setIcon(icon);
}

void TrayIcon::setToolTip(const QString &text)
{
    m_toolTip = text.left(kMaxToolTip);
    if (m_tray)
        m_tray->setToolTip(m_toolTip);
}

void TrayIcon::setMenu(QMenu *menu)
{
    if (m_tray)
        m_tray->setContextMenu(menu);
}

void TrayIcon::show()
{
    if (m_tray)
        m_tray->show();
}

void TrayIcon::hide()
{
    if (m_tray)
        m_tray->hide();
}

void TrayIcon::showMessage(const QString &title, const QString &text, bool warning)
{
    m_lastMessageTitle = title;
    m_lastMessage = text;
    // Emitted before the visibility test, so listeners hear of a message that no balloon shows.
    emit messageRequested(title, text, warning);
    if (m_tray && m_tray->isVisible())
        m_tray->showMessage(title, text,
                            warning ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information);
}
