#pragma once

#include <memory>

class SendersWindow;
class AccountChooser;
class MainWindow;
class MessagePreview;
class AddSpammerDialog;
class SizeCleanSessionDialog;

// The program's windows, created hidden at start in their fixed order (the main window first)
// and released together at the end. Each window learns of the others it uses here.
class ProgramWindows
{
public:
    ProgramWindows();
    ~ProgramWindows();
    ProgramWindows(const ProgramWindows &) = delete;
    ProgramWindows &operator=(const ProgramWindows &) = delete;

    MainWindow *mainWindow() const { return m_mainWindow.get(); }
    AccountChooser *accountChooser() const { return m_accountChooser.get(); }
    SizeCleanSessionDialog *sessionDialog() const { return m_sessionDialog.get(); }
    MessagePreview *messagePreview() const { return m_messagePreview.get(); }
    SendersWindow *sendersWindow() const { return m_sendersWindow.get(); }
    AddSpammerDialog *addSpammerDialog() const { return m_addSpammerDialog.get(); }

private:
    std::unique_ptr<MainWindow> m_mainWindow;
    std::unique_ptr<AccountChooser> m_accountChooser;
    std::unique_ptr<SizeCleanSessionDialog> m_sessionDialog;
    std::unique_ptr<MessagePreview> m_messagePreview;
    std::unique_ptr<SendersWindow> m_sendersWindow;
    std::unique_ptr<AddSpammerDialog> m_addSpammerDialog;
};
