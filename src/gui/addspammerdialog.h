#pragma once

#include <QByteArray>
#include <QDialog>

#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;

// The Add Spamer dialog (Form6), shown modally from the spammer list's menu. OK (or Enter in
// the field) adds the field's text unchanged through the adder and closes; an empty field
// keeps the dialog open; a failed write keeps it open with its text. Escape closes it from any
// control, as Cancel does. Each showing starts with an empty field that has the focus.
class TForm6 : public QDialog
{
    Q_OBJECT
public:
    // Adds an entry to the list and writes the file; false when the file could not be written.
    using Adder = std::function<bool(const QByteArray &entry)>;

    explicit TForm6(QWidget *parent = nullptr);

    void setAdder(Adder adder) { m_adder = std::move(adder); }

    QLabel *Label1;
    QLabel *Label2;
    QLabel *Label3;
    QLabel *Label4;
    QLabel *Label5;
    QLabel *Label6;
    QLineEdit *edtDomain;
    QPushButton *Button1; // "OK"
    QPushButton *Button2; // "Cancel"

    void FormShow();
    void Button1Click();
    void Button2Click();

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    Adder m_adder;
};
