#include "gui/mainwindow/mainwindow.h"

#include "filter/guard.h"
#include "filter/senderslist.h"
#include "filter/spammerlist.h"
#include "gui/platform/trayicon.h"
#include "platform/positionfile.h"
#include "pop3/pop3client.h"
#include "settings/options.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

static void initResources()
{
    Q_INIT_RESOURCE(quellmail);
}

namespace {

template <typename W> W *named(W *widget, const char *name)
{
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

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
    p.setPen(QPen(QColor(60, 60, 90), 1.5));
    p.setBrush(QColor(250, 246, 225));
    p.drawRect(r);
    QPainterPath flap;
    flap.moveTo(r.topLeft());
    flap.lineTo(r.center().x(), r.top() + r.height() * 0.55);
    flap.lineTo(r.topRight());
    p.setBrush(Qt::NoBrush);
    p.drawPath(flap);
}

// "Clean now!": an envelope struck out in red.
QPixmap cleanPicture()
{
    QPixmap pm(39, 38);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    drawEnvelope(p, QRectF(2.5, 7.5, 30, 20));
    p.setPen(QPen(QColor(200, 20, 20), 3));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(19, 19, 17, 17));
    p.drawLine(QPointF(22, 33), QPointF(33, 22));
    return pm;
}

// "Clean by size": an envelope beside bars of growing size.
QPixmap sizePicture()
{
    QPixmap pm(47, 39);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    drawEnvelope(p, QRectF(2.5, 4.5, 26, 18));
    p.setPen(Qt::NoPen);
    const QColor bars[] = {QColor(70, 140, 70), QColor(220, 170, 30), QColor(200, 40, 40)};
    for (int i = 0; i < 3; ++i) {
        const int h = 8 + i * 7;
        p.setBrush(bars[i]);
        p.drawRect(QRect(22 + i * 8, 37 - h, 6, h));
    }
    return pm;
}

QToolButton *flatPictureButton(const char *name, const QString &caption, const QPixmap &picture)
{
    auto *b = named(new QToolButton, name);
    b->setText(caption);
    b->setIcon(QIcon(picture));
    b->setIconSize(picture.size());
    b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    b->setAutoRaise(true);
    b->setMinimumSize(89, 102);
    b->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    b->setFocusPolicy(Qt::NoFocus);
    return b;
}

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

TForm3::TForm3(QWidget *parent) : QWidget(parent)
{
    initResources();
    // exit, not quit: a quit request asks every window first, and any window may refuse it.
    quitProgram = [] { QCoreApplication::exit(0); };
    setObjectName(QStringLiteral("Form3"));
    setWindowTitle(QStringLiteral("Quell Mail"));
    setWindowIcon(programIcon());

    SakPOP1 = new Pop3Client(this);
    SakPOP1->setObjectName(QStringLiteral("SakPOP1"));
    Cleaner = new CleanRun(*SakPOP1, *this, this);
    Spammers = new SpammerList(this);
    Senders = new SendersList(this);
    Position1 = new PositionFile;
    OpenDialog1 = {QStringLiteral("Text Files (*.txt)"), QStringLiteral("txt"), QString()};
    SaveDialog1 = {QStringLiteral("Text Files (*.txt)"), QStringLiteral("txt"),
                   QStringLiteral("Spamers")};

    TrayIcon1 = new TrayIcon(this);
    TrayIcon1->setObjectName(QStringLiteral("TrayIcon1"));
    TrayIcon1->setIcon(windowIcon());
    TrayIcon1->setToolTip(QStringLiteral("Quellmail (Not connected)"));

    buildControls();
    buildMenus();
    buildTimers();
    setKeyboardOrder();
    connectHandlers();

    // Close button and system menu only; without a taskbar button while the tray holds the
    // program (a tool window keeps its frame but has no taskbar entry).
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                            Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (TrayIcon1->available())
        flags |= Qt::Tool;
    setWindowFlags(flags);
    TrayIcon1->setMenu(PopupMenu3);
    TrayIcon1->show();

    setupOptions();
    setupAccounts();
    setupTriggers();
    setupSizeClean();

    restorePosition();
    FormCreate();
}

TForm3::~TForm3()
{
    delete Position1;
}

void TForm3::buildControls()
{
    Label1 = named(new QLabel(QStringLiteral("Host (POP3 Server):")), "Label1");
    EditHost = named(new QLineEdit, "EditHost");
    Label3 = named(new QLabel(QStringLiteral("User:")), "Label3");
    EditUserId = named(new QLineEdit, "EditUserId");
    Label4 = named(new QLabel(QStringLiteral("Password:")), "Label4");
    EditPasswd = named(new QLineEdit, "EditPasswd");
    EditPasswd->setEchoMode(QLineEdit::Password);
    for (QLineEdit *e : {EditHost, EditUserId, EditPasswd})
        e->setMinimumWidth(189);
    Cnt = flatPictureButton("Cnt", QStringLiteral("Clean now!"), cleanPicture());
    Button1 = flatPictureButton("Button1", QStringLiteral("Clean by size"), sizePicture());

    Label2 = named(new QLabel(QStringLiteral("Spamers:")), "Label2");
    ListBox1 = named(new QListWidget, "ListBox1");
    ListBox1->setSelectionMode(QAbstractItemView::SingleSelection);
    ListBox1->setMinimumSize(201, 224);
    ListBox1->setUniformItemSizes(true);

    CheckBox1 = named(new QCheckBox(QStringLiteral("Start with Windows")), "CheckBox1");
    CheckBox3 = named(new QCheckBox(QStringLiteral("When I connect to the Internet")), "CheckBox3");
    Label5 = named(new QLabel(QStringLiteral("auto clean my mailbox from spam")), "Label5");
    CheckBox6 = named(new QCheckBox(QStringLiteral("Wait")), "CheckBox6");
    ComboBox1 = named(new QComboBox, "ComboBox1");
    Label7 = named(new QLabel(QStringLiteral("sec. before cleaning")), "Label7");
    CheckBox2 = named(new QCheckBox(QStringLiteral("Run Minimized")), "CheckBox2");
    CheckBox4 =
        named(new QCheckBox(QStringLiteral("Preview message before deleting")), "CheckBox4");
    CheckBox5 = named(new QCheckBox(QStringLiteral("Clean my mailbox every")), "CheckBox5");
    Edit2 = named(new QComboBox, "Edit2");
    Label6 = named(new QLabel(QStringLiteral("min.")), "Label6");
    CheckBox7 =
        named(new QCheckBox(QStringLiteral("Show senders list after cleaning")), "CheckBox7");
    CheckBox8 = named(new QCheckBox(QStringLiteral("I'm LAN User")), "CheckBox8");
    CheckBox9 = named(new QCheckBox(QStringLiteral("Clean by message size")), "CheckBox9");
    CheckBox10 = named(new QCheckBox(QStringLiteral("Auto delete msgs larger than")), "CheckBox10");
    MaskEdit1 = named(new QLineEdit, "MaskEdit1");
    MaskEdit1->setInputMask(QStringLiteral("9999; "));
    MaskEdit1->setMaxLength(4);
    MaskEdit1->setText(QStringLiteral("    "));
    Label8 = named(new QLabel(QStringLiteral("KB")), "Label8");
    CheckBox11 = named(new QCheckBox(QStringLiteral("Clean all my accounts")), "CheckBox11");

    // Text field with a pick list: the text is normally picked; typed keys go to Edit2KeyPress.
    const QStringList seconds{"5",  "10", "15", "20", "25", "30",
                              "35", "40", "45", "50", "55", "60"};
    const QStringList minutes{"1",  "3",  "5",  "10", "15", "20", "25", "30", "35", "40",
                              "45", "50", "55", "60", "65", "70", "75", "80", "85", "90"};
    for (auto [combo, items] : {std::pair{ComboBox1, seconds}, std::pair{Edit2, minutes}}) {
        combo->setEditable(true);
        combo->setInsertPolicy(QComboBox::NoInsert);
        combo->addItems(items);
        combo->setCurrentIndex(-1);
        combo->setEditText(QString());
        combo->setMaxVisibleItems(items.size());
        combo->lineEdit()->installEventFilter(this);
        combo->setMinimumWidth(combo->fontMetrics().horizontalAdvance(QStringLiteral("9999")) +
                               style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 12);
    }
    MaskEdit1->setFixedWidth(MaskEdit1->fontMetrics().horizontalAdvance(QStringLiteral("99999")) +
                             12);

    ProgressBar1 = named(new QProgressBar, "ProgressBar1");
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);
    ProgressBar1->setFixedHeight(13);
    ProgressBar1->setFocusPolicy(Qt::TabFocus);

    StatusBar1 = named(new QStatusBar, "StatusBar1");
    StatusBar1->setSizeGripEnabled(false);
    StatusPanel0 = named(new QLabel, "StatusPanel0");
    StatusPanel1 = named(new QLabel, "StatusPanel1");
    StatusPanel0->setTextFormat(Qt::PlainText);
    StatusPanel0->setMinimumWidth(500);
    StatusPanel1->setFixedWidth(50);
    QPalette red = StatusBar1->palette();
    red.setColor(QPalette::WindowText, Qt::red);
    for (QLabel *panel : {StatusPanel0, StatusPanel1}) {
        panel->setPalette(red);
        panel->setFrameShape(QFrame::Panel);
        panel->setFrameShadow(QFrame::Sunken);
    }
    StatusBar1->addWidget(StatusPanel0, 1);
    StatusBar1->addWidget(StatusPanel1);

    Widget1 = named(new QToolButton, "Widget1");
    Widget1->setToolTip(QStringLiteral("Minimize"));
    Widget1->setIcon(style()->standardIcon(QStyle::SP_TitleBarMinButton));
    Widget1->setAutoRaise(true);
    Widget1->setFocusPolicy(Qt::NoFocus);
    Widget1->setFixedSize(18, 18);

    Edit1 = named(new QLineEdit(this), "Edit1");
    Edit1->hide();
    Memo1 = named(new QPlainTextEdit(this), "Memo1");
    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo1->hide();

    // Left: the account and the two large buttons.
    auto *left = new QVBoxLayout;
    left->setSpacing(2);
    left->addWidget(Label1);
    left->addWidget(EditHost);
    left->addSpacing(4);
    left->addWidget(Label3);
    left->addWidget(EditUserId);
    left->addSpacing(4);
    left->addWidget(Label4);
    left->addWidget(EditPasswd);
    left->addSpacing(4);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(Cnt);
    buttons->addWidget(Button1);
    left->addLayout(buttons);
    left->addStretch(1);

    // Middle: the spammer list.
    auto *middle = new QVBoxLayout;
    middle->setSpacing(2);
    middle->addWidget(Label2);
    middle->addWidget(ListBox1, 1);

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
    right->addWidget(CheckBox1, r, 0);
    right->addWidget(Widget1, r++, 1, Qt::AlignRight | Qt::AlignTop);
    right->addWidget(CheckBox3, r++, 0, 1, 2);
    auto *label5Row = new QHBoxLayout;
    label5Row->setContentsMargins(style()->pixelMetric(QStyle::PM_IndicatorWidth) +
                                      style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing),
                                  0, 0, 0);
    label5Row->addWidget(Label5);
    right->addLayout(label5Row, r++, 0, 1, 2);
    right->addLayout(row({CheckBox6, ComboBox1, Label7}), r++, 0, 1, 2);
    right->addWidget(CheckBox2, r++, 0, 1, 2);
    right->addWidget(CheckBox4, r++, 0, 1, 2);
    right->addLayout(row({CheckBox5, Edit2, Label6}), r++, 0, 1, 2);
    right->addWidget(CheckBox7, r++, 0, 1, 2);
    right->addWidget(CheckBox8, r++, 0, 1, 2);
    right->addWidget(CheckBox9, r++, 0, 1, 2);
    right->addLayout(row({CheckBox10, MaskEdit1, Label8}), r++, 0, 1, 2);
    right->addWidget(CheckBox11, r++, 0, 1, 2);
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
    root->addWidget(ProgressBar1);
    root->addWidget(StatusBar1);
    // The window takes the size its contents need and keeps it.
    root->setSizeConstraint(QLayout::SetFixedSize);
}

void TForm3::buildMenus()
{
    PopupMenu1 = named(new QMenu(this), "PopupMenu1");
    Savetofile1 = action(PopupMenu1, "Savetofile1", QStringLiteral("Add to spamers list"));
    Loadfromfile1 = action(PopupMenu1, "Loadfromfile1", QStringLiteral("Remove from spamers list"));
    N1 = separator(PopupMenu1, "N1");
    Loadfromfile2 = action(PopupMenu1, "Loadfromfile2", QStringLiteral("Load from file"));
    Savetofile2 = action(PopupMenu1, "Savetofile2", QStringLiteral("Save to file"));
    ListBox1->setContextMenuPolicy(Qt::CustomContextMenu);

    PopupMenu2 = named(new QMenu(this), "PopupMenu2");
    Stop1 = action(PopupMenu2, "Stop1", QStringLiteral("Stop"));
    N2 = separator(PopupMenu2, "N2");
    Changeaccount1 = action(PopupMenu2, "Changeaccount1", QStringLiteral("Change account"));
    Saveaccountdata1 = action(PopupMenu2, "Saveaccountdata1", QStringLiteral("Save account data"));
    Deleteaccount1 = action(PopupMenu2, "Deleteaccount1", QStringLiteral("Delete account"));
    N3 = separator(PopupMenu2, "N3");
    Uninstall1 = action(PopupMenu2, "Uninstall1", QStringLiteral("Uninstall"));

    PopupMenu3 = named(new QMenu(this), "PopupMenu3");
    Clearnow1 = action(PopupMenu3, "Clearnow1", QStringLiteral("Clear now"));
    Showprogram1 = action(PopupMenu3, "Showprogram1", QStringLiteral("Show program"));
    Minimize1 = action(PopupMenu3, "Minimize1", QStringLiteral("Minimize"));
    Exit1 = action(PopupMenu3, "Exit1", QStringLiteral("Exit"));

    PopupMenu4 = named(new QMenu(this), "PopupMenu4");
    Setasdefault1 = action(PopupMenu4, "Setasdefault1", QStringLiteral("Set as default"));
    EditHost->setContextMenuPolicy(Qt::CustomContextMenu);
}

void TForm3::buildTimers()
{
    struct Spec
    {
        QTimer **timer;
        const char *name;
        int interval;
        bool singleShot;
    };
    const Spec specs[] = {{&Timer1, "Timer1", 2000, true},  {&Timer2, "Timer2", 1, true},
                          {&Timer3, "Timer3", 1000, false}, {&Timer4, "Timer4", 3000, true},
                          {&Timer5, "Timer5", 1000, false}, {&Timer6, "Timer6", 1000, true}};
    for (const Spec &s : specs) {
        auto *t = new QTimer(this);
        t->setObjectName(QString::fromLatin1(s.name));
        t->setInterval(s.interval);
        t->setSingleShot(s.singleShot);
        *s.timer = t;
    }
}

void TForm3::setKeyboardOrder()
{
    const QList<QWidget *> order{EditHost,  EditUserId, EditPasswd,   ListBox1,  CheckBox1,
                                 CheckBox3, CheckBox2,  ProgressBar1, CheckBox4, CheckBox5,
                                 Edit2,     CheckBox6,  ComboBox1,    CheckBox7, CheckBox8,
                                 CheckBox9, CheckBox10, MaskEdit1,    CheckBox11};
    for (int i = 1; i < order.size(); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);
}

void TForm3::connectHandlers()
{
    // Every handler runs under the catch-all.
    auto on = [this](auto *sender, auto signal, void (TForm3::*handler)()) {
        connect(sender, signal, this, [this, handler] { guarded([&] { (this->*handler)(); }); });
    };

    on(Cnt, &QToolButton::clicked, &TForm3::CntClick);
    on(Button1, &QToolButton::clicked, &TForm3::Button1Click);
    on(Widget1, &QToolButton::clicked, &TForm3::Widget1Click);

    // A box's handling runs when its state changes, from a click or from code alike.
    const std::pair<QCheckBox *, void (TForm3::*)()> boxes[] = {
        {CheckBox1, &TForm3::CheckBox1Click},  {CheckBox2, &TForm3::CheckBox2Click},
        {CheckBox3, &TForm3::CheckBox3Click},  {CheckBox4, &TForm3::CheckBox4Click},
        {CheckBox5, &TForm3::CheckBox5Click},  {CheckBox6, &TForm3::CheckBox6Click},
        {CheckBox7, &TForm3::CheckBox7Click},  {CheckBox8, &TForm3::CheckBox8Click},
        {CheckBox9, &TForm3::CheckBox9Click},  {CheckBox10, &TForm3::CheckBox10Click},
        {CheckBox11, &TForm3::CheckBox11Click}};
    for (const auto &[box, handler] : boxes)
        on(box, &QCheckBox::toggled, handler);

    on(Savetofile1, &QAction::triggered, &TForm3::Savetofile1Click);
    on(Loadfromfile1, &QAction::triggered, &TForm3::Loadfromfile1Click);
    on(Loadfromfile2, &QAction::triggered, &TForm3::Loadfromfile2Click);
    on(Savetofile2, &QAction::triggered, &TForm3::Savetofile2Click);

    on(Stop1, &QAction::triggered, &TForm3::Stop1Click);
    on(Changeaccount1, &QAction::triggered, &TForm3::Changeaccount1Click);
    on(Saveaccountdata1, &QAction::triggered, &TForm3::Saveaccountdata1Click);
    on(Deleteaccount1, &QAction::triggered, &TForm3::Deleteaccount1Click);
    on(Uninstall1, &QAction::triggered, &TForm3::Uninstall1Click);

    on(Clearnow1, &QAction::triggered, &TForm3::Clearnow1Click);
    on(Showprogram1, &QAction::triggered, &TForm3::Showprogram1Click);
    on(Minimize1, &QAction::triggered, &TForm3::Minimize1Click);
    on(Exit1, &QAction::triggered, &TForm3::Exit1Click);
    on(PopupMenu3, &QMenu::aboutToShow, &TForm3::PopupMenu3Popup);

    on(Setasdefault1, &QAction::triggered, &TForm3::Setasdefault1Click);
    on(PopupMenu4, &QMenu::aboutToShow, &TForm3::PopupMenu4Popup);

    on(TrayIcon1, &TrayIcon::doubleClicked, &TForm3::TrayIcon1DblClick);

    on(Timer1, &QTimer::timeout, &TForm3::Timer1Timer);
    on(Timer2, &QTimer::timeout, &TForm3::Timer2Timer);
    on(Timer3, &QTimer::timeout, &TForm3::Timer3Timer);
    on(Timer4, &QTimer::timeout, &TForm3::Timer4Timer);
    on(Timer5, &QTimer::timeout, &TForm3::Timer5Timer);
    on(Timer6, &QTimer::timeout, &TForm3::Timer6Timer);

    connect(ListBox1, &QWidget::customContextMenuRequested, this,
            [this](const QPoint &at) { PopupMenu1->popup(ListBox1->viewport()->mapToGlobal(at)); });
    connect(EditHost, &QWidget::customContextMenuRequested, this,
            [this](const QPoint &at) { PopupMenu4->popup(EditHost->mapToGlobal(at)); });
    connect(Spammers, &SpammerList::changed, this, &TForm3::showSpammerList);
    connect(qApp, &QGuiApplication::focusWindowChanged, this, &TForm3::onFocusWindowChanged);
}

void TForm3::FormCreate()
{
    FromLines.clear();
    SubjectLines.clear();
    AccountPinned = false;
    StartHideDone = false;
    PeriodCount = 0;
    WaitCount = 0;
    guarded([this] { loadOptions(); });
}

QString TForm3::spamersPath() const
{
    // The stored work directory (options.cpp); the current one until the options are loaded.
    return Options::spamersPath(WorkDir.isEmpty() ? QDir::currentPath() : WorkDir);
}

QString TForm3::statusText() const
{
    return StatusPanel0->text();
}

int TForm3::DeletedCount() const
{
    return Cleaner->DeletedCount();
}

// "Left" and "Top" are the corner of the window's frame. On X11 the frame is unknown until the
// window manager has framed the window, and a move() before that puts the inside of the window
// at the point: each start would place it a caption's height higher. So once the frame is known
// (looked for during the first second), the frame is moved there, or centred with its real size.
static QPoint centredFrame(const QWidget *window)
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    return screen ? PositionFile::centred(screen->size(), window->frameGeometry().size())
                  : window->pos();
}

static void moveFrameWhenKnown(QWidget *window, QPoint at, bool centre, int triesLeft)
{
    if (!window->isVisible())
        return;
    if (window->frameGeometry() == window->geometry()) {
        if (triesLeft > 0)
            QTimer::singleShot(25, window,
                               [=] { moveFrameWhenKnown(window, at, centre, triesLeft - 1); });
        return;
    }
    if (centre)
        at = centredFrame(window);
    if (window->frameGeometry().topLeft() != at)
        window->move(at);
}

static void placeFrameAt(QWidget *window, bool centre)
{
    const QPoint at = centre ? centredFrame(window) : window->pos();
    window->move(at);
    QTimer::singleShot(0, window, [=] { moveFrameWhenKnown(window, at, centre, 40); });
}

void TForm3::restorePosition()
{
    QPoint at;
    m_centreAtShow = !Position1->read(&at);
    if (!m_centreAtShow)
        move(at);
}

void TForm3::showEvent(QShowEvent *event)
{
    // The window's final size is known only now: centre it at its first showing.
    placeFrameAt(this, m_centreAtShow);
    m_centreAtShow = false;
    QWidget::showEvent(event);
    guarded([this] { FormShow(); });
}

void TForm3::contextMenuEvent(QContextMenuEvent *event)
{
    PopupMenu2->popup(event->globalPos());
}

bool TForm3::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress &&
        (watched == Edit2->lineEdit() || watched == ComboBox1->lineEdit())) {
        const auto *key = static_cast<QKeyEvent *>(event);
        if (!key->text().isEmpty()) {
            QChar typed = key->text().at(0);
            QObject *combo = watched == Edit2->lineEdit() ? static_cast<QObject *>(Edit2)
                                                          : static_cast<QObject *>(ComboBox1);
            guarded([&] { Edit2KeyPress(combo, typed); });
            if (typed.isNull())
                return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TForm3::showSpammerList()
{
    // After any change no entry is selected, so a remove never hits an entry by accident.
    ListBox1->clear();
    for (const QByteArray &entry : Spammers->entries())
        ListBox1->addItem(QString::fromLocal8Bit(entry));
}
