#include "gui/mainwindow/mainwindow.h"

#include "deleted/deletedstore.h"
#include "filter/guard.h"
#include "filter/senderslist.h"
#include "filter/spammerlist.h"
#include "filter/spammerlistfile.h"
#include "gui/deletedwindow.h"
#include "gui/platform/trayicon.h"
#include "gui/spammerlistview.h"
#include "gui/windowplacement.h"
#include "platform/positionfile.h"
#include "pop3/pop3session.h"
#include "schedule/cleaningschedule.h"
#include "settings/options.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QScreen>
#include <QShortcut>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

// Q_INIT_RESOURCE declares an external function, so it has to be expanded outside every namespace;
// that is why this small function stands before the unnamed one. The call makes the icons under
// ":/icons" available even when the resource object would be dropped from a static link.
static void initResources()
{
    Q_INIT_RESOURCE(quellmail);
}

namespace {

// Hands back the same pointer with its own type, so a widget can be created, named and stored in
// its member in one expression.
template <typename W> W *named(W *widget, const char *name)
{
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// Needs initResources() to have run, as the pictures come from the resource file. With several
// sizes stored, Qt takes a fitting one for a title bar, a task switcher or the tray and does not
// have to scale a single picture.
QIcon programIcon()
{
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/icons/quellmail-%1.png").arg(size), QSize(size, size));
    return icon;
}

// An envelope, the picture both large buttons start from.
void drawEnvelope(QPainter &p, const QRectF &r)
{
    // The pen and brush set in this function stay on the painter after it returns, so both callers
    // choose their own before they draw on.
    p.setPen(QPen(QColor(60, 60, 90), 1.5));
    p.setBrush(QColor(250, 246, 225));
    p.drawRect(r);
    QPainterPath flap;
    flap.moveTo(r.topLeft());
    // The flap's tip lies on the middle line, 55% of the way down. For the rectangle (2.5, 7.5,
    // 30, 20) that is x = 17.5 and y = 7.5 + 11 = 18.5.
    flap.lineTo(r.center().x(), r.top() + r.height() * 0.55);
    flap.lineTo(r.topRight());
    p.setBrush(Qt::NoBrush);
    p.drawPath(flap);
}

// A picture drawn at 1, 2 and 3 device pixels per pixel, so it stays sharp on a scaled screen.
QIcon sharpPicture(const QSize &size, void (*draw)(QPainter &))
{
    QIcon icon;
    for (const qreal ratio : {1.0, 2.0, 3.0}) {
        // The pixmap grows with the ratio while the drawing code keeps its coordinates: a 39x38
        // picture at ratio 2 has 78x76 device pixels, yet draw() still works in 39x38. For that
        // the ratio must be set before the painter is opened on the pixmap.
        QPixmap pm(size * ratio);
        pm.setDevicePixelRatio(ratio);
        // A new pixmap holds undefined content; without this fill the area around the drawing
        // would show it.
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        draw(p);
        // Painting has to be finished before the icon takes its copy of the pixmap.
        p.end();
        icon.addPixmap(pm);
    }
    return icon;
}

const QSize kCleanPictureSize(39, 38);
const QSize kMenuPictureSize(14, 12);

// The menu button: three bars in the text colour of the window.
void drawMenuPicture(QPainter &p)
{
    p.setPen(Qt::NoPen);
    p.setBrush(QApplication::palette().color(QPalette::WindowText));
    for (int i = 0; i < 3; ++i)
        p.drawRect(QRectF(1, 1.5 + i * 4, 12, 2));
}
const QSize kSizePictureSize(47, 39);

// "Clean now!": an envelope struck out in red.
void drawCleanPicture(QPainter &p)
{
    drawEnvelope(p, QRectF(2.5, 7.5, 30, 20));
    p.setPen(QPen(QColor(200, 20, 20), 3));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(19, 19, 17, 17));
    // The stroke runs through the ring's centre (27.5, 27.5). Its half length is about 7.8 against
    // a radius of 8.5, so the ends stay within the ring.
    p.drawLine(QPointF(22, 33), QPointF(33, 22));
}

// "Clean by size": an envelope beside bars of growing size.
void drawSizePicture(QPainter &p)
{
    drawEnvelope(p, QRectF(2.5, 4.5, 26, 18));
    p.setPen(Qt::NoPen);
    const QColor bars[] = {QColor(70, 140, 70), QColor(220, 170, 30), QColor(200, 40, 40)};
    for (int i = 0; i < 3; ++i) {
        // Heights are 8, 15 and 22. Subtracting the height from 37 puts the three bars on one base
        // line, with tops at 29, 22 and 15, while the left edges step from 22 to 30 to 38.
        const int h = 8 + i * 7;
        p.setBrush(bars[i]);
        p.drawRect(QRect(22 + i * 8, 37 - h, 6, h));
    }
}

// A large button: picture above caption, with the button's frame at rest so it reads as a
// button before the mouse comes near; Tab reaches it and Space presses it.
QToolButton *pictureButton(const char *name, const QString &caption, const QIcon &picture,
                           const QSize &pictureSize)
{
    // Created without a parent; the window becomes its parent when buildControls() installs the
    // layout that holds it.
    auto *b = named(new QToolButton, name);
    b->setText(caption);
    b->setIcon(picture);
    b->setIconSize(pictureSize);
    b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    b->setAutoRaise(false);
    b->setMinimumSize(89, 102);
    b->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    b->setFocusPolicy(Qt::TabFocus);
    return b;
}

} // namespace

QColor statusErrorColour(const QColor &window); // also cleaning.cpp

namespace {

// The status line's red, dark enough on a light window and light enough on a dark one to be
// read (a contrast of 4.5 or more against the window colour).
QColor readableRed(const QColor &window)
{
    // A white window has lightness 1.0 and gets the dark red; a grey of 48, 48, 48 has about 0.19
    // and gets the light one. The choice is made once, when buildControls() colours the status
    // panels, so a later change of the system's colours does not repeat it.
    return window.lightnessF() < 0.5 ? QColor(255, 130, 130) : QColor(190, 0, 0);
}

} // namespace

QColor statusErrorColour(const QColor &window)
{
    return readableRed(window);
}

namespace {

// The menu becomes the owner of the new action, so the member pointers that buildMenus() stores
// are not deleted by hand. The same holds for separator() below.
QAction *action(QMenu *menu, const char *name, const QString &caption)
{
    QAction *a = menu->addAction(caption);
    a->setObjectName(QString::fromLatin1(name));
    return a;
}

QAction *separator(QMenu *menu, const char *name)
{
    QAction *a = menu->addSeparator();
    a->setObjectName(QString::fromLatin1(name));
    return a;
}

} // namespace

MainWindow::MainWindow(QWidget *parent) : QWidget(parent)
{
    initResources();
    // exit, not quit: a quit request asks every window first, and any window may refuse it.
    m_quitProgram = [] { QCoreApplication::exit(0); };
    setObjectName(QStringLiteral("Form3"));
    setWindowTitle(QStringLiteral("Quell Mail"));
    setWindowIcon(programIcon());

    pop3Session = new Pop3Session(this);
    pop3Session->setObjectName(QStringLiteral("SakPOP1"));
    m_runs = new RunController(*pop3Session, *this, *this, this);
    m_cleanRun = m_runs->cleanRun();
    connect(m_runs, &RunController::accountFinished, this, [this](CleanRun::Result result) {
        if (m_unattended)
            guarded([&] { automaticAccountEnded(result); });
    });
    connect(m_runs, &RunController::finished, this,
            [this] { guarded([this] { runsFinished(); }); });
    m_spammers = new SpammerList(this);
    m_spammerModel = new SpammerListModel(m_spammers, this);
    m_spammerFile = new SpammerListFile(m_spammers, this);
    m_deletedStore = std::make_unique<DeletedStore>();
    m_senders = new SendersList(this);
    m_positionFile = new PositionFile;
    m_openDialog = {QStringLiteral("Text Files (*.txt)"), QStringLiteral("txt"), QString()};
    m_saveDialog = {QStringLiteral("Text Files (*.txt)"), QStringLiteral("txt"),
                    QStringLiteral("Spamers")};

    trayIcon = new TrayIcon(this);
    trayIcon->setObjectName(QStringLiteral("TrayIcon1"));
    trayIcon->setIcon(windowIcon());
    trayIcon->setToolTip(QStringLiteral("Quellmail (Not connected)"));

    buildControls();
    buildMenus();
    buildTimers();
    setKeyboardOrder();
    connectHandlers();

    // Close button and system menu only; without a taskbar button while the tray holds the
    // program (a tool window keeps its frame but has no taskbar entry).
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                            Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (trayIcon->available())
        flags |= Qt::Tool;
    setWindowFlags(flags);
    trayIcon->setMenu(trayMenu);
    trayIcon->show();

    setupOptions();
    setupAccounts();
    setupTriggers();

    restorePosition();
    resetState();
}

MainWindow::~MainWindow()
{
    delete m_positionFile;
}

void MainWindow::attachWindows(SizeCleanSessionDialog *session, MessagePreview *preview,
                               SendersWindow *senders, AddSpammerDialog *addSpammer)
{
    m_sessionDialog = session;
    m_messagePreview = preview;
    m_sendersWindow = senders;
    m_addSpammerDialog = addSpammer;
}

void MainWindow::buildControls()
{
    hostLabel = named(new QLabel(QStringLiteral("&Host (POP3 Server):")), "Label1");
    hostEdit = named(new QLineEdit, "EditHost");
    userLabel = named(new QLabel(QStringLiteral("&User:")), "Label3");
    userEdit = named(new QLineEdit, "EditUserId");
    passwordLabel = named(new QLabel(QStringLiteral("&Password:")), "Label4");
    passwordEdit = named(new QLineEdit, "EditPasswd");
    passwordEdit->setEchoMode(QLineEdit::Password);
    for (QLineEdit *e : {hostEdit, userEdit, passwordEdit})
        e->setMinimumWidth(189);
    cleanNowButton =
        pictureButton("Cnt", QStringLiteral("&Clean now!"),
                      sharpPicture(kCleanPictureSize, drawCleanPicture), kCleanPictureSize);
    cleanBySizeButton =
        pictureButton("Button1", QStringLiteral("Clean &by size"),
                      sharpPicture(kSizePictureSize, drawSizePicture), kSizePictureSize);

    spammersLabel = named(new QLabel(QStringLiteral("Spam&ers:")), "Label2");
    spammerListBox = named(new SpammerListView, "ListBox1");
    spammerListBox->setModel(m_spammerModel);
    spammerListBox->setSelectionMode(QAbstractItemView::SingleSelection);
    spammerListBox->setMinimumSize(201, 224);

#ifdef Q_OS_WIN
    const QString startCaption = QStringLiteral("&Start with Windows");
#else
    // On Linux the option is an autostart entry of the desktop: it starts at login.
    const QString startCaption = QStringLiteral("&Start at login");
#endif
    startWithSystemBox = named(new QCheckBox(startCaption), "CheckBox1");
    cleanOnConnectBox =
        named(new QCheckBox(QStringLiteral("&When I connect to the Internet")), "CheckBox3");
    cleanOnConnectLabel =
        named(new QLabel(QStringLiteral("auto clean my mailbox from spam")), "Label5");
    waitBox = named(new QCheckBox(QStringLiteral("Wai&t")), "CheckBox6");
    waitSecondsCombo = named(new QComboBox, "ComboBox1");
    waitSecondsLabel = named(new QLabel(QStringLiteral("sec. before cleaning")), "Label7");
    runMinimizedBox = named(new QCheckBox(QStringLiteral("&Run Minimized")), "CheckBox2");
    previewBox =
        named(new QCheckBox(QStringLiteral("Pre&view message before deleting")), "CheckBox4");
    cleanPeriodicallyBox =
        named(new QCheckBox(QStringLiteral("Clean &my mailbox every")), "CheckBox5");
    periodMinutesCombo = named(new QComboBox, "Edit2");
    periodMinutesLabel = named(new QLabel(QStringLiteral("min.")), "Label6");
    showSendersBox =
        named(new QCheckBox(QStringLiteral("Sh&ow senders list after cleaning")), "CheckBox7");
    learnedScoreBox =
        named(new QCheckBox(QStringLiteral("Delete by learned score")), "CheckBoxLearned");
    learnedScoreBox->setToolTip(
        QStringLiteral("Also delete what the score learned from your own decisions calls spam, "
                       "once it has learned 20 spam and 20 wanted messages"));
    lanUserBox = named(new QCheckBox(QStringLiteral("I'm &LAN User")), "CheckBox8");
    cleanBySizeBox = named(new QCheckBox(QStringLiteral("Clean by message si&ze")), "CheckBox9");
    autoDeleteLargeBox =
        named(new QCheckBox(QStringLiteral("Auto &delete msgs larger than")), "CheckBox10");
    sizeLimitEdit = named(new QLineEdit, "MaskEdit1");
    // One to four digits are a size: each place takes a digit or stays blank.
    sizeLimitEdit->setInputMask(QStringLiteral("0000; "));
    sizeLimitEdit->setMaxLength(4);
    sizeLimitEdit->setText(QStringLiteral("    "));
    sizeLimitUnitLabel = named(new QLabel(QStringLiteral("KB")), "Label8");
    cleanAllAccountsBox =
        named(new QCheckBox(QStringLiteral("Clean &all my accounts")), "CheckBox11");

    // Text fields with a pick list; their text is read-only (setupOptions), so it is picked.
    for (auto [combo, items] : {std::pair{waitSecondsCombo, Options::secondChoices()},
                                std::pair{periodMinutesCombo, Options::minuteChoices()}}) {
        combo->setEditable(true);
        combo->setInsertPolicy(QComboBox::NoInsert);
        combo->addItems(items);
        combo->setCurrentIndex(-1);
        combo->setEditText(QString());
        combo->setMaxVisibleItems(int(items.size()));
        // Keys reach the list itself and, when it hands them on, its text field.
        combo->installEventFilter(this);
        combo->lineEdit()->installEventFilter(this);
        combo->setMinimumWidth(combo->fontMetrics().horizontalAdvance(QStringLiteral("9999")) +
                               style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 12);
    }
    sizeLimitEdit->setFixedWidth(
        sizeLimitEdit->fontMetrics().horizontalAdvance(QStringLiteral("99999")) + 12);

    progressBar = named(new QProgressBar, "ProgressBar1");
    progressBar->setRange(0, 100);
    progressBar->setValue(0);
    progressBar->setTextVisible(false);
    progressBar->setFixedHeight(13);
    // It shows, it takes no input: no Tab stop.
    progressBar->setFocusPolicy(Qt::NoFocus);

    statusBar = named(new QStatusBar, "StatusBar1");
    statusBar->setSizeGripEnabled(false);
    statusPanel = named(new QLabel, "StatusPanel0");
    spareStatusPanel = named(new QLabel, "StatusPanel1");
    statusPanel->setTextFormat(Qt::PlainText);
    statusPanel->setMinimumWidth(500);
    // A long status (an error's cause) must not widen the fixed window: it is cut with "..."
    // at the panel's edge, the whole text in its tooltip.
    statusPanel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    statusPanel->installEventFilter(this);
    spareStatusPanel->setFixedWidth(50);
    // The status line is red for errors only (showStatusText); other texts take the palette's.
    for (QLabel *panel : {statusPanel, spareStatusPanel}) {
        panel->setFrameShape(QFrame::Panel);
        panel->setFrameShadow(QFrame::Sunken);
    }
    statusBar->addWidget(statusPanel, 1);
    statusBar->addWidget(spareStatusPanel);

    // The window's menu, for a user who does not know of the right click: the same menu.
    windowMenuButton = named(new QToolButton, "windowMenuButton");
    windowMenuButton->setToolTip(QStringLiteral("Menu"));
    windowMenuButton->setAccessibleName(QStringLiteral("Menu"));
    windowMenuButton->setIcon(sharpPicture(kMenuPictureSize, drawMenuPicture));
    windowMenuButton->setIconSize(kMenuPictureSize);
    windowMenuButton->setPopupMode(QToolButton::InstantPopup);
    windowMenuButton->setAutoRaise(true);
    windowMenuButton->setFocusPolicy(Qt::TabFocus);
    windowMenuButton->setFixedSize(18, 18);
    windowMenuButton->installEventFilter(this);
    // The bars say "menu" already: no arrow beside them in so small a button.
    windowMenuButton->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));

    hideToTrayButton = named(new QToolButton, "Widget1");
    hideToTrayButton->setToolTip(QStringLiteral("Minimize"));
    hideToTrayButton->setIcon(style()->standardIcon(QStyle::SP_TitleBarMinButton));
    hideToTrayButton->setAccessibleName(QStringLiteral("Minimize"));
    hideToTrayButton->setAutoRaise(true);
    hideToTrayButton->setFocusPolicy(Qt::TabFocus);
    hideToTrayButton->setFixedSize(18, 18);
    hideToTrayButton->installEventFilter(this);

    // A screen reader names each field by its label, or by a name where no label stands
    // beside it.
    hostLabel->setBuddy(hostEdit);
    userLabel->setBuddy(userEdit);
    passwordLabel->setBuddy(passwordEdit);
    spammersLabel->setBuddy(spammerListBox);
    spammerListBox->setAccessibleName(QStringLiteral("Spamers"));
    waitSecondsCombo->setAccessibleName(QStringLiteral("Seconds before cleaning"));
    periodMinutesCombo->setAccessibleName(QStringLiteral("Minutes between cleanings"));
    sizeLimitEdit->setAccessibleName(QStringLiteral("Size limit in KB"));
    progressBar->setAccessibleName(QStringLiteral("Progress"));
    statusPanel->setAccessibleName(QStringLiteral("Status"));

    accountNameEdit = named(new QLineEdit(this), "Edit1");
    accountNameEdit->hide();

    // Left: the account and the two large buttons.
    auto *left = new QVBoxLayout;
    left->setSpacing(2);
    left->addWidget(hostLabel);
    left->addWidget(hostEdit);
    left->addSpacing(4);
    left->addWidget(userLabel);
    left->addWidget(userEdit);
    left->addSpacing(4);
    left->addWidget(passwordLabel);
    left->addWidget(passwordEdit);
    left->addSpacing(4);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(cleanNowButton);
    buttons->addWidget(cleanBySizeButton);
    left->addLayout(buttons);
    left->addStretch(1);

    // Middle: the spammer list.
    auto *middle = new QVBoxLayout;
    middle->setSpacing(2);
    middle->addWidget(spammersLabel);
    middle->addWidget(spammerListBox, 1);

    // Right: the options, with the hide button in the top right corner.
    auto *right = new QGridLayout;
    right->setHorizontalSpacing(4);
    right->setVerticalSpacing(1);
    auto row = [](std::initializer_list<QWidget *> widgets) {
        auto *h = new QHBoxLayout;
        h->setSpacing(4);
        for (QWidget *w : widgets)
            h->addWidget(w);
        h->addStretch(1);
        return h;
    };
    int r = 0;
    right->addWidget(startWithSystemBox, r, 0);
    auto *corner = new QHBoxLayout;
    corner->setSpacing(2);
    corner->addWidget(windowMenuButton);
    corner->addWidget(hideToTrayButton);
    right->addLayout(corner, r++, 1, Qt::AlignRight | Qt::AlignTop);
    right->addWidget(cleanOnConnectBox, r++, 0, 1, 2);
    auto *connectLabelRow = new QHBoxLayout;
    connectLabelRow->setContentsMargins(style()->pixelMetric(QStyle::PM_IndicatorWidth) +
                                            style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing),
                                        0, 0, 0);
    connectLabelRow->addWidget(cleanOnConnectLabel);
    right->addLayout(connectLabelRow, r++, 0, 1, 2);
    right->addLayout(row({waitBox, waitSecondsCombo, waitSecondsLabel}), r++, 0, 1, 2);
    right->addWidget(runMinimizedBox, r++, 0, 1, 2);
    right->addWidget(previewBox, r++, 0, 1, 2);
    right->addLayout(row({cleanPeriodicallyBox, periodMinutesCombo, periodMinutesLabel}), r++, 0, 1,
                     2);
    right->addWidget(showSendersBox, r++, 0, 1, 2);
    right->addWidget(learnedScoreBox, r++, 0, 1, 2);
    right->addWidget(lanUserBox, r++, 0, 1, 2);
    right->addWidget(cleanBySizeBox, r++, 0, 1, 2);
    right->addLayout(row({autoDeleteLargeBox, sizeLimitEdit, sizeLimitUnitLabel}), r++, 0, 1, 2);
    right->addWidget(cleanAllAccountsBox, r++, 0, 1, 2);
    right->setRowStretch(r, 1);

    auto *columns = new QHBoxLayout;
    columns->setSpacing(8);
    columns->addLayout(left);
    columns->addLayout(middle);
    columns->addLayout(right);

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(6, 2, 2, 0);
    root->setSpacing(3);
    root->addLayout(columns, 1);
    root->addWidget(progressBar);
    root->addWidget(statusBar);
    // The window takes the size its contents need and keeps it.
    root->setSizeConstraint(QLayout::SetFixedSize);
}

void MainWindow::buildMenus()
{
    spammerListMenu = named(new QMenu(this), "PopupMenu1");
    addSpammerAction =
        action(spammerListMenu, "Savetofile1", QStringLiteral("Add to spamers list"));
    removeSpammerAction =
        action(spammerListMenu, "Loadfromfile1", QStringLiteral("Remove from spamers list"));
    spammerListSeparator = separator(spammerListMenu, "N1");
    loadSpammersAction = action(spammerListMenu, "Loadfromfile2", QStringLiteral("Load from file"));
    saveSpammersAction = action(spammerListMenu, "Savetofile2", QStringLiteral("Save to file"));
    spammerListBox->setContextMenuPolicy(Qt::CustomContextMenu);

    windowMenu = named(new QMenu(this), "PopupMenu2");
    stopAction = action(windowMenu, "Stop1", QStringLiteral("Stop"));
    rescanAction = action(windowMenu, "rescanAction", QStringLiteral("Clean again from scratch"));
    stopSeparator = separator(windowMenu, "N2");
    changeAccountAction = action(windowMenu, "Changeaccount1", QStringLiteral("Change account"));
    saveAccountAction = action(windowMenu, "Saveaccountdata1", QStringLiteral("Save account data"));
    accountSettingsAction =
        action(windowMenu, "accountSettingsAction", QStringLiteral("Account settings"));
    deleteAccountAction = action(windowMenu, "Deleteaccount1", QStringLiteral("Delete account"));
    uninstallSeparator = separator(windowMenu, "N3");
    uninstallAction = action(windowMenu, "Uninstall1", QStringLiteral("Uninstall"));
    // Beyond the designed menu: at its end, after a separator.
    rulesSeparator = separator(windowMenu, "rulesSeparator");
    rulesAction = action(windowMenu, "rulesAction", QStringLiteral("Rules..."));
    deletedSeparator = separator(windowMenu, "DeletedSeparator");
    deletedMessagesAction =
        action(windowMenu, "DeletedMessages", QStringLiteral("Deleted messages"));

    trayMenu = named(new QMenu(this), "PopupMenu3");
    trayCleanNowAction = action(trayMenu, "Clearnow1", QStringLiteral("Clear now"));
    showProgramAction = action(trayMenu, "Showprogram1", QStringLiteral("Show program"));
    minimizeAction = action(trayMenu, "Minimize1", QStringLiteral("Minimize"));
    exitAction = action(trayMenu, "Exit1", QStringLiteral("Exit"));
    trayDeletedSeparator = separator(trayMenu, "TrayDeletedSeparator");
    trayDeletedMessagesAction =
        action(trayMenu, "TrayDeletedMessages", QStringLiteral("Deleted messages"));

    // The window's commands also from the tray, after its own four.
    trayCommandsSeparator = trayMenu->insertSeparator(trayDeletedSeparator);
    trayCommandsSeparator->setObjectName(QStringLiteral("TrayCommandsSeparator"));
    trayMenu->insertActions(trayDeletedSeparator,
                            {stopAction, rescanAction, stopSeparator, changeAccountAction,
                             saveAccountAction, accountSettingsAction, deleteAccountAction,
                             uninstallSeparator, uninstallAction, rulesSeparator, rulesAction});
    windowMenuButton->setMenu(windowMenu);

    hostMenu = named(new QMenu(this), "PopupMenu4");
    setAsDefaultAction = action(hostMenu, "Setasdefault1", QStringLiteral("Set as default"));
    hostEdit->setContextMenuPolicy(Qt::CustomContextMenu);
}

void MainWindow::buildTimers()
{
    struct Spec
    {
        QTimer **timer;
        const char *name;
        int interval;
        bool singleShot;
    };
    const Spec specs[] = {{&startHiddenTimer, "Timer2", 1, true},
                          {&statusExpiryTimer, "Timer4", 3000, true}};
    for (const Spec &s : specs) {
        auto *t = new QTimer(this);
        t->setObjectName(QString::fromLatin1(s.name));
        t->setInterval(s.interval);
        t->setSingleShot(s.singleShot);
        *s.timer = t;
    }
    // The automatic-cleaning timers are the schedule's.
    m_schedule = new CleaningSchedule(this);
    connectDelayTimer = m_schedule->connectDelayTimer();
    periodTimer = m_schedule->periodTimer();
    connectWaitTimer = m_schedule->connectWaitTimer();
    sizeCleanTimer = m_schedule->sizeCleanTimer();
    connectDelayTimer->setObjectName(QStringLiteral("Timer1"));
    periodTimer->setObjectName(QStringLiteral("Timer3"));
    connectWaitTimer->setObjectName(QStringLiteral("Timer5"));
    sizeCleanTimer->setObjectName(QStringLiteral("Timer6"));
}

void MainWindow::setKeyboardOrder()
{
    // The reading order: the account and its two buttons, the list, the options top to bottom
    // (a value field after its box), then the window's corner.
    const QList<QWidget *> order{hostEdit,
                                 userEdit,
                                 passwordEdit,
                                 cleanNowButton,
                                 cleanBySizeButton,
                                 spammerListBox,
                                 startWithSystemBox,
                                 cleanOnConnectBox,
                                 waitBox,
                                 waitSecondsCombo,
                                 runMinimizedBox,
                                 previewBox,
                                 cleanPeriodicallyBox,
                                 periodMinutesCombo,
                                 showSendersBox,
                                 learnedScoreBox,
                                 lanUserBox,
                                 cleanBySizeBox,
                                 autoDeleteLargeBox,
                                 sizeLimitEdit,
                                 cleanAllAccountsBox,
                                 windowMenuButton,
                                 hideToTrayButton};
    for (int i = 1; i < order.size(); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);
}

void MainWindow::connectHandlers()
{
    // Every handler runs under the catch-all.
    auto on = [this](auto *sender, auto signal, void (MainWindow::*handler)()) {
        connect(sender, signal, this, [this, handler] { guarded([&] { (this->*handler)(); }); });
    };

    on(cleanNowButton, &QToolButton::clicked, &MainWindow::cleanNow);
    on(cleanBySizeButton, &QToolButton::clicked, &MainWindow::cleanBySize);
    on(hideToTrayButton, &QToolButton::clicked, &MainWindow::hideToTrayClicked);

    // A box's handling runs when its state changes, from a click or from code alike.
    const std::pair<QCheckBox *, void (MainWindow::*)()> boxes[] = {
        {startWithSystemBox, &MainWindow::startWithSystemToggled},
        {runMinimizedBox, &MainWindow::runMinimizedToggled},
        {cleanOnConnectBox, &MainWindow::cleanOnConnectToggled},
        {previewBox, &MainWindow::previewToggled},
        {cleanPeriodicallyBox, &MainWindow::cleanPeriodicallyToggled},
        {waitBox, &MainWindow::waitToggled},
        {showSendersBox, &MainWindow::showSendersToggled},
        {learnedScoreBox, &MainWindow::learnedScoreToggled},
        {lanUserBox, &MainWindow::lanUserToggled},
        {cleanBySizeBox, &MainWindow::cleanBySizeToggled},
        {autoDeleteLargeBox, &MainWindow::autoDeleteLargeToggled},
        {cleanAllAccountsBox, &MainWindow::cleanAllAccountsToggled}};
    for (const auto &[box, handler] : boxes)
        on(box, &QCheckBox::toggled, handler);

    on(addSpammerAction, &QAction::triggered, &MainWindow::addSpammer);
    on(removeSpammerAction, &QAction::triggered, &MainWindow::removeSpammer);
    // The Delete key in the list, shown beside the menu item.
    removeSpammerAction->setShortcut(QKeySequence::Delete);
    removeSpammerAction->setShortcutContext(Qt::WidgetShortcut);
    connect(spammerListBox, &SpammerListView::deletePressed, removeSpammerAction,
            &QAction::trigger);
    on(loadSpammersAction, &QAction::triggered, &MainWindow::loadSpammers);
    on(saveSpammersAction, &QAction::triggered, &MainWindow::saveSpammers);

    on(stopAction, &QAction::triggered, &MainWindow::stop);
    on(rescanAction, &QAction::triggered, &MainWindow::cleanFromScratch);
    on(changeAccountAction, &QAction::triggered, &MainWindow::changeAccount);
    on(saveAccountAction, &QAction::triggered, &MainWindow::saveAccount);
    connect(accountSettingsAction, &QAction::triggered, this, [this] { openAccountSettings(); });
    on(deleteAccountAction, &QAction::triggered, &MainWindow::deleteAccount);
    on(rulesAction, &QAction::triggered, &MainWindow::showRules);
    on(uninstallAction, &QAction::triggered, &MainWindow::uninstall);

    on(trayCleanNowAction, &QAction::triggered, &MainWindow::trayCleanNow);
    on(showProgramAction, &QAction::triggered, &MainWindow::showProgram);
    on(minimizeAction, &QAction::triggered, &MainWindow::minimizeToTray);
    on(exitAction, &QAction::triggered, &MainWindow::exitProgram);
    on(trayMenu, &QMenu::aboutToShow, &MainWindow::trayMenuAboutToShow);

    on(setAsDefaultAction, &QAction::triggered, &MainWindow::setAsDefault);
    on(hostMenu, &QMenu::aboutToShow, &MainWindow::hostMenuAboutToShow);

    on(trayIcon, &TrayIcon::doubleClicked, &MainWindow::trayIconDoubleClicked);
    on(trayIcon, &TrayIcon::messageClicked, &MainWindow::trayMessageClicked);
    on(deletedMessagesAction, &QAction::triggered, &MainWindow::showDeletedMessages);
    on(trayDeletedMessagesAction, &QAction::triggered, &MainWindow::showDeletedMessages);

    on(startHiddenTimer, &QTimer::timeout, &MainWindow::startHiddenTick);
    on(statusExpiryTimer, &QTimer::timeout, &MainWindow::statusExpiryTick);

    // Enter in an account field cleans, as "Clean now!" does.
    for (QLineEdit *field : {hostEdit, userEdit, passwordEdit})
        connect(field, &QLineEdit::returnPressed, cleanNowButton, &QToolButton::click);
    // Shift+F10 opens the focused control's context menu, as the menu key does.
    auto *menuKey = new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F10), this);
    menuKey->setObjectName(QStringLiteral("menuKeyShortcut"));
    connect(menuKey, &QShortcut::activated, this, [this] { openContextMenuByKeyboard(); });

    connect(spammerListBox, &QWidget::customContextMenuRequested, this, [this](const QPoint &at) {
        spammerListMenu->popup(spammerListBox->viewport()->mapToGlobal(at));
    });
    connect(hostEdit, &QWidget::customContextMenuRequested, this,
            [this](const QPoint &at) { hostMenu->popup(hostEdit->mapToGlobal(at)); });
    // After any change no entry is selected, so a remove never hits an entry by accident.
    connect(m_spammers, &SpammerList::changed, this,
            [this] { spammerListBox->selectionModel()->clear(); });
    // A run that gets as far as connecting restarts the period; spam found in the fields'
    // account keeps it there at the next activation.
    connect(m_cleanRun, &CleanRun::sessionStarting, this, [this] { m_schedule->runStarted(); });
    connect(m_cleanRun, &CleanRun::spamFound, this, [this] { m_accountPinned = true; });
    connect(qApp, &QGuiApplication::focusWindowChanged, this, &MainWindow::onFocusWindowChanged);
}

void MainWindow::resetState()
{
    m_accountPinned = false;
    m_startHiddenDone = false;
    m_schedule->resetCounts();
    guarded([this] { loadOptions(); });
}

QString MainWindow::spamersPath() const
{
    // The stored work directory (options.cpp); the current one until the options are loaded.
    return Options::spamersPath(m_workDir.isEmpty() ? QDir::currentPath() : m_workDir);
}

// The whole text as last set, even when the panel shows it cut.
QString MainWindow::statusText() const
{
    return m_statusText;
}

int MainWindow::deletedCount() const
{
    return m_cleanRun->deletedCount();
}

// "Left" and "Top" are the corner of the window's frame. On X11 the frame is unknown until the
// window manager has framed the window, and a move() before that puts the inside of the window
// at the point: each start would place it a caption's height higher. So once the frame is known
// (looked for during the first second), the frame is moved there, or centred with its real size.
static QPoint centredFrame(const QWidget *window)
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    // Without a screen the window stays where it is. The result is as exact as the frame size
    // known at the moment of the call, which is why it is worked out again once the frame is
    // there.
    return screen ? PositionFile::centred(screen->size(), window->frameGeometry().size())
                  : window->pos();
}

// A kept position that no longer fits (another screen, another scale) is moved onto the screen.
static QPoint onScreen(const QWidget *window, QPoint at)
{
    const QScreen *screen = WindowPlacement::screenOf(window);
    if (!screen)
        return at;
    return PositionFile::fitted(QRect(at, window->frameGeometry().size()),
                                screen->availableGeometry())
        .topLeft();
}

static void moveFrameWhenKnown(QWidget *window, QPoint at, bool centre, int triesLeft)
{
    if (!window->isVisible())
        return;
    if (window->frameGeometry() == window->geometry() && triesLeft > 0) {
        QTimer::singleShot(25, window,
                           [=] { moveFrameWhenKnown(window, at, centre, triesLeft - 1); });
        return;
    }
    if (centre)
        at = centredFrame(window);
    at = onScreen(window, at);
    if (window->frameGeometry().topLeft() != at)
        window->move(at);
}

static void placeFrameAt(QWidget *window, bool centre)
{
    const QPoint at = centre ? centredFrame(window) : window->pos();
    window->move(onScreen(window, at));
    QTimer::singleShot(0, window, [=] { moveFrameWhenKnown(window, at, centre, 40); });
}

void MainWindow::restorePosition()
{
    QPoint at;
    m_centreAtShow = !m_positionFile->read(&at);
    if (!m_centreAtShow)
        move(at);
}

void MainWindow::showEvent(QShowEvent *event)
{
    // The window's final size is known only now: centre it at its first showing.
    placeFrameAt(this, m_centreAtShow);
    // Centring is for the first showing alone; when the window comes back from the tray it keeps
    // the place the user gave it.
    m_centreAtShow = false;
    QWidget::showEvent(event);
}

void MainWindow::openContextMenuByKeyboard()
{
    QWidget *focus = QApplication::focusWidget();
    if (!focus || focus->window() != this)
        focus = this;
    const QPoint at = focus == this ? QPoint(8, 8) : focus->rect().center();
    QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, at, focus->mapToGlobal(at));
    QApplication::sendEvent(focus, &menuKey);
}

void MainWindow::contextMenuEvent(QContextMenuEvent *event)
{
    // Reached by right clicks that no child widget has handled, such as those on the free area.
    windowMenu->popup(event->globalPos());
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == statusPanel && event->type() == QEvent::Resize)
        showStatusText();
    // The corner's flat buttons draw no focus of their own: with the focus they show raised.
    if ((watched == windowMenuButton || watched == hideToTrayButton) &&
        (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
        static_cast<QToolButton *>(watched)->setAutoRaise(event->type() == QEvent::FocusOut);
    const bool minutes = watched == periodMinutesCombo || watched == periodMinutesCombo->lineEdit();
    const bool seconds = watched == waitSecondsCombo || watched == waitSecondsCombo->lineEdit();
    if (event->type() == QEvent::KeyPress && (minutes || seconds)) {
        const auto *key = static_cast<QKeyEvent *>(event);
        // Tab, Enter and the other keys that type nothing keep their work.
        if (!key->text().isEmpty() && key->text().at(0).isPrint()) {
            QChar typed = key->text().at(0);
            QObject *combo = minutes ? static_cast<QObject *>(periodMinutesCombo)
                                     : static_cast<QObject *>(waitSecondsCombo);
            guarded([&] { discardTypedKey(combo, typed); });
            if (typed.isNull())
                return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}
