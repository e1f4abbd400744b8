#pragma once

#include <QDialog>
#include <QPointer>

#include <functional>

class QComboBox;

// The accounts chooser (caption "Accounts"): a fixed, always-on-top frame with one
// drop-down field. Shown without waiting by "Change account".
//  - On showing it stands 20 px left of and 80 px below the main window's top-left corner and
//    disables the main window.
//  - On each activation the list is filled anew with the stored account names, in list order,
//    none picked: the field reads "Accounts". The chooser is wide enough for its caption and
//    the longest name.
//  - Names are picked, never typed: a typed key only moves the selection to the first name
//    it begins (type-ahead). A pick from the open list, or Enter on a selected name, chooses
//    that account: the chooser callback loads it into the main window, the main window is
//    enabled again and the chooser closes.
//  - Closing by any means enables the main window.
class AccountChooser : public QDialog
{
    Q_OBJECT
public:
    // Loads the named account into the main window's fields and makes it the current account.
    using Chooser = std::function<void(const QString &name)>;
    // The names to offer, in list order.
    using Lister = std::function<QStringList()>;

    explicit AccountChooser(QWidget *parent = nullptr);

    void setMainWindow(QWidget *mainWindow) { m_main = mainWindow; }
    void setChooser(Chooser chooser) { m_chooser = std::move(chooser); }
    void setLister(Lister lister) { m_lister = std::move(lister); }

    void onShown();
    void onActivated();
    void accountChosen();
    void onClosed();

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool event(QEvent *event) override;
    void done(int result) override;

private:
    // tests/gui/tst_controlnames.cpp checks docs/control-names.md against these members.
    friend class TestControlNames;
    QComboBox *accountCombo;

    void fitToContents();

    QPointer<QWidget> m_main;
    Chooser m_chooser;
    Lister m_lister;
};
