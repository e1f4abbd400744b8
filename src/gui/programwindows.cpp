/*
 * Creates the windows and connects them through plain pointers, while this class keeps the
 * ownership. Creation follows need: the preview takes the session dialog and the senders window
 * takes the main window's senders, so those sources exist first. Release runs in the exact reverse
 * order.
 */
#include "gui/programwindows.h"

#include "gui/accountchooser.h"
#include "gui/addspammerdialog.h"
#include "gui/mainwindow/mainwindow.h"
#include "gui/messagepreview.h"
#include "gui/senderswindow.h"
#include "gui/sizecleansessiondialog.h"
#include "platform/positionfile.h"

ProgramWindows::ProgramWindows()
{
    m_mainWindow = std::make_unique<MainWindow>();
    m_accountChooser = std::make_unique<AccountChooser>();
    m_mainWindow->attachChooser(m_accountChooser.get());
    m_sessionDialog = std::make_unique<SizeCleanSessionDialog>();
    m_messagePreview = std::make_unique<MessagePreview>(m_sessionDialog.get());
    m_sendersWindow = std::make_unique<SendersWindow>(m_mainWindow->senders());
    m_addSpammerDialog = std::make_unique<AddSpammerDialog>();

    // Comes after the last creation, because it hands over pointers to all four windows.
    m_mainWindow->attachWindows(m_sessionDialog.get(), m_messagePreview.get(),
                                m_sendersWindow.get(), m_addSpammerDialog.get());
    m_sessionDialog->setSizeFile(m_mainWindow->positionFile()->path());
    // The captured main window pointer stays valid because the destructor releases this dialog
    // before the main window.
    m_addSpammerDialog->setAdder(
        [main = m_mainWindow.get()](const QByteArray &entry, std::function<void(bool)> done) {
            main->addSpammerEntry(entry, std::move(done));
        });
}

// The dialogs go first: they may refer to the main window's state.
ProgramWindows::~ProgramWindows()
{
    m_addSpammerDialog.reset();
    m_sendersWindow.reset();
    m_messagePreview.reset();
    m_sessionDialog.reset();
    m_accountChooser.reset();
    m_mainWindow.reset();
}
