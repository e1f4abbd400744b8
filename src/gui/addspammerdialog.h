#pragma once

#include <QByteArray>
#include <QDialog>

#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;

// The Add Spamer dialog, shown modally from the spammer list's menu. OK (or Enter in
// the field) adds the field's text unchanged through the adder and closes; an empty field
// keeps the dialog open; a failed write keeps it open with its text. Escape closes it from any
// control, as Cancel does. Each showing starts with an empty field that has the focus.
class AddSpammerDialog : public QDialog
{
    Q_OBJECT
public:
    // Adds an entry to the list and writes the file; false when the file could not be written.
    using Adder = std::function<bool(const QByteArray &entry)>;

    explicit AddSpammerDialog(QWidget *parent = nullptr);

    void setAdder(Adder adder) { m_adder = std::move(adder); }

    void onShown();
    void addEntry();
    void cancel();

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // tests/gui/tst_controlnames.cpp checks docs/control-names.md against these members.
    friend class TestControlNames;
    QLabel *hintLabel1;
    QLabel *hintLabel2;
    QLabel *hintLabel3;
    QLabel *hintLabel4;
    QLabel *hintLabel5;
    QLabel *hintLabel6;
    QLineEdit *entryEdit;
    QPushButton *okButton;     // "OK"
    QPushButton *cancelButton; // "Cancel"

    Adder m_adder;
    bool m_adding = false; // the adder runs the event loop while the file is written
};
