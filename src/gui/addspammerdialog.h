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
    // Adds an entry to the list and writes the file; done(false) when the file could not be
    // written. done may come at once or from a later turn of the event loop.
    using Adder = std::function<void(const QByteArray &entry, std::function<void(bool ok)> done)>;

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
    bool m_adding = false; // an entry's file is being written
    int m_showing = 0;     // counts showings, so a late answer never closes a later one
};
