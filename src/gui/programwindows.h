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

    MainWindow *mainWindow = nullptr;
    AccountChooser *accountChooser = nullptr;
    SizeCleanSessionDialog *sessionDialog = nullptr;
    MessagePreview *messagePreview = nullptr;
    SendersWindow *sendersWindow = nullptr;
    AddSpammerDialog *addSpammerDialog = nullptr;

private:
    std::unique_ptr<MainWindow> m_mainWindow;
    std::unique_ptr<AccountChooser> m_accountChooser;
    std::unique_ptr<SizeCleanSessionDialog> m_sessionDialog;
    std::unique_ptr<MessagePreview> m_messagePreview;
    std::unique_ptr<SendersWindow> m_sendersWindow;
    std::unique_ptr<AddSpammerDialog> m_addSpammerDialog;
};
