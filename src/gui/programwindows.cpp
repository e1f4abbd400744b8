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
    mainWindow = m_mainWindow.get();
    m_accountChooser = std::make_unique<AccountChooser>();
    accountChooser = m_accountChooser.get();
    mainWindow->attachChooser(accountChooser);
    m_sessionDialog = std::make_unique<SizeCleanSessionDialog>();
    sessionDialog = m_sessionDialog.get();
    m_messagePreview = std::make_unique<MessagePreview>(sessionDialog);
    messagePreview = m_messagePreview.get();
    m_sendersWindow = std::make_unique<SendersWindow>(mainWindow->senders());
    sendersWindow = m_sendersWindow.get();
    m_addSpammerDialog = std::make_unique<AddSpammerDialog>();
    addSpammerDialog = m_addSpammerDialog.get();

    mainWindow->attachWindows(sessionDialog, messagePreview, sendersWindow, addSpammerDialog);
    sessionDialog->setSizeFile(mainWindow->positionFile()->path());
    addSpammerDialog->setAdder(
        [main = mainWindow](const QByteArray &entry) { return main->addSpammerEntry(entry); });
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
