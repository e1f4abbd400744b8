#pragma once

#include <QDialog>

class QPlainTextEdit;
class SizeCleanSessionDialog;

// The message preview ("Quell Mail - Message Preview"). Shown modally by the session
// window; on showing it fills the text view from the session window's activity log: the lines after
// the first one containing " begin ***", less the last two (the end marker and the "Request
// Done" line of a complete reply); empty when no line contains " begin ***". Closing empties
// the session window's status text.
class MessagePreview : public QDialog
{
    Q_OBJECT
public:
    explicit MessagePreview(SizeCleanSessionDialog *session, QWidget *parent = nullptr);

    void fillFromSessionLog();
    void onClosed();
    // The text view's lines.
    QStringList lines() const;

    void done(int result) override;

protected:
    void showEvent(QShowEvent *event) override;

private:
    // tests/gui/tst_controlnames.cpp checks docs/control-names.md against these members.
    friend class TestControlNames;
    QPlainTextEdit *textView;

    SizeCleanSessionDialog *m_session;
};
