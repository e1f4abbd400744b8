#pragma once

#include <QDialog>

class QPlainTextEdit;
class TPOP3ExcercizerForm;

// The message preview (Form4, "Quell Mail - Message Preview"). Shown modally by the session
// window; on showing it fills Memo1 from the session window's activity log: the lines after
// the first one containing " begin ***", less the last two (the end marker and the "Request
// Done" line of a complete reply); empty when no line contains " begin ***". Closing empties
// the session window's status text.
class TForm4 : public QDialog
{
    Q_OBJECT
public:
    explicit TForm4(TPOP3ExcercizerForm *session, QWidget *parent = nullptr);

    QPlainTextEdit *Memo1;

    void FormShow();
    void FormClose();
    // Memo1's lines.
    QStringList lines() const;

    void done(int result) override;

protected:
    void showEvent(QShowEvent *event) override;

private:
    TPOP3ExcercizerForm *m_session;
};
