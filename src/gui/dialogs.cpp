#include "gui/dialogs.h"

#include "text/displaytext.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>

namespace {

DialogAnswerer *g_answerer = nullptr;

// A box larger than the screen would hide its buttons. Ordinary texts wrap at the box's width;
// a long text (a whole header block, say) shows as many of its first lines as the screen holds
// wrapped, a line with a word too long to wrap is cut, and the whole text stands under
// "Show Details...".
constexpr int kMostBoxLines = 30;

// A box's text may carry a server's words, a header line or a stored name: each line by the
// display rules (no controls, no bidi overrides), its line break (LF or CR LF) kept. The
// callers cap what they show; this cap only keeps the rules' own.
constexpr int kBoxLineLimit = 1000000;

QString boxText(const QString &text)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &line : lines) {
        const bool crlf = line.endsWith(QLatin1Char('\r'));
        if (crlf)
            line.chop(1);
        line = DisplayText::sanitized(line, kBoxLineLimit);
        if (crlf)
            line += QLatin1Char('\r');
    }
    return lines.join(QLatin1Char('\n'));
}

void setBoxText(QMessageBox &box, const QString &text)
{
    box.setTextFormat(Qt::PlainText);
    const QScreen *screen = box.screen() ? box.screen() : QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    const QFontMetrics metrics(box.font());
    // The width at which a box wraps its text, less the icon and the margins; below the text
    // stand the buttons and the details button.
    const int width = qMax(120, qMin(area.width() / 2, 500) - 80);
    const int budget = qBound(4, (area.height() - 240) / metrics.lineSpacing(), kMostBoxLines);

    const QStringList all = text.split(QLatin1Char('\n'));
    bool cut = false;
    int used = 0;
    QStringList shown;
    for (const QString &line : all) {
        QString kept = line;
        for (const QString &word : line.split(QLatin1Char(' '))) {
            if (metrics.horizontalAdvance(word) > width) {
                kept = metrics.elidedText(line, Qt::ElideRight, width);
                break;
            }
        }
        const int rows = qMax(1, (metrics.horizontalAdvance(kept) + width - 1) / width);
        if (used + rows > budget) {
            cut = true;
            break;
        }
        used += rows;
        cut = cut || kept != line;
        shown << kept;
    }
    if (!cut) {
        box.setText(text);
        return;
    }
    box.setText(shown.join(QLatin1Char('\n')) +
                (shown.size() < all.size() ? QStringLiteral("\n...") : QString()));
    box.setDetailedText(text);
}

void plainBox(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text)
{
    QMessageBox box(icon, title, QString(), QMessageBox::Ok, parent);
    setBoxText(box, text);
    box.exec();
}

} // namespace

void Dialogs::setAnswerer(DialogAnswerer *answerer)
{
    g_answerer = answerer;
}

DialogAnswerer *Dialogs::answerer()
{
    return g_answerer;
}

void Dialogs::showError(QWidget *parent, const QString &raw)
{
    const QString text = boxText(raw);
    if (g_answerer)
        return g_answerer->message({DialogAnswerer::Kind::Error, kErrorTitle, text, {}});
    plainBox(parent, QMessageBox::Critical, kErrorTitle, text);
}

void Dialogs::showMessage(QWidget *parent, const QString &raw)
{
    const QString text = boxText(raw);
    if (g_answerer)
        return g_answerer->message({DialogAnswerer::Kind::Message, kProgramTitle, text, {}});
    plainBox(parent, QMessageBox::NoIcon, kProgramTitle, text);
}

QString Dialogs::titleFor(const QString &what)
{
    return what.isEmpty() ? kProgramTitle : kProgramTitle + QStringLiteral(" \u2013 ") + what;
}

void Dialogs::showMessage(QWidget *parent, const QString &raw, const QString &what)
{
    const QString text = boxText(raw);
    const QString title = titleFor(what);
    if (g_answerer)
        return g_answerer->message({DialogAnswerer::Kind::Message, title, text, {}});
    plainBox(parent, QMessageBox::NoIcon, title, text);
}

void Dialogs::showWarning(QWidget *parent, const QString &title, const QString &raw)
{
    const QString text = boxText(raw);
    if (g_answerer)
        return g_answerer->message({DialogAnswerer::Kind::Warning, title, text, {}});
    plainBox(parent, QMessageBox::Warning, title, text);
}

bool Dialogs::confirm(QWidget *parent, const QString &raw)
{
    const QString text = boxText(raw);
    if (g_answerer)
        return g_answerer->confirm({DialogAnswerer::Kind::Confirm, kConfirmTitle, text, {}});
    QMessageBox box(QMessageBox::Question, kConfirmTitle, QString(), QMessageBox::NoButton, parent);
    setBoxText(box, text);
    QPushButton *yes = box.addButton(QStringLiteral("&Yes"), QMessageBox::YesRole);
    box.addButton(QStringLiteral("&No"), QMessageBox::NoRole);
    box.setDefaultButton(yes);
    box.exec();
    return box.clickedButton() == yes;
}

bool Dialogs::confirmWarning(QWidget *parent, const QString &raw)
{
    const QString text = boxText(raw);
    if (g_answerer)
        return g_answerer->confirm({DialogAnswerer::Kind::Confirm, kConfirmTitle, text, {}});
    QMessageBox box(QMessageBox::Warning, kConfirmTitle, QString(), QMessageBox::NoButton, parent);
    setBoxText(box, text);
    QPushButton *yes = box.addButton(QStringLiteral("&Yes"), QMessageBox::YesRole);
    QPushButton *no = box.addButton(QStringLiteral("&No"), QMessageBox::NoRole);
    box.setDefaultButton(no);
    box.setEscapeButton(no);
    box.exec();
    return box.clickedButton() == yes;
}

bool Dialogs::inputBox(QWidget *parent, const QString &caption, const QString &prompt,
                       QString *text)
{
    if (g_answerer)
        return g_answerer->input({DialogAnswerer::Kind::Input, caption, prompt, *text}, text);
    QInputDialog dialog(parent);
    dialog.setWindowTitle(caption);
    dialog.setLabelText(prompt);
    dialog.setTextValue(*text);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    *text = dialog.textValue();
    return true;
}

namespace {

// The question a save dialog asks before it replaces a file: the desktop's own words, No as the
// default, so Enter never replaces a file by accident.
bool confirmReplace(QWidget *parent, const QString &path)
{
    const QString text = boxText(QFileInfo(path).fileName()) +
                         QStringLiteral(" already exists.\nDo you want to replace it?");
    if (g_answerer)
        return g_answerer->confirm(
            {DialogAnswerer::Kind::Replace, Dialogs::kReplaceTitle, text, path});
    QMessageBox box(QMessageBox::Warning, Dialogs::kReplaceTitle, QString(), QMessageBox::NoButton,
                    parent);
    setBoxText(box, text);
    QPushButton *yes = box.addButton(QStringLiteral("&Yes"), QMessageBox::YesRole);
    QPushButton *no = box.addButton(QStringLiteral("&No"), QMessageBox::NoRole);
    box.setDefaultButton(no);
    box.setEscapeButton(no);
    box.exec();
    return box.clickedButton() == yes;
}

QString chooseFile(QWidget *parent, const FileDialogSpec *spec, const QString &offered, bool save)
{
    const auto kind = save ? DialogAnswerer::Kind::SaveFile : DialogAnswerer::Kind::OpenFile;
    QString chosen;
    if (g_answerer) {
        chosen = g_answerer->fileName({kind, QString(), spec->filter, offered});
    } else {
        QFileDialog dialog(parent);
        dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
        // The open dialog does not insist on an existing file. The save dialog's question
        // about replacing a file is asked below, the same with every kind of dialog.
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setOption(QFileDialog::DontConfirmOverwrite);
        dialog.setNameFilter(spec->filter);
        dialog.setDefaultSuffix(spec->defaultSuffix);
        if (!offered.isEmpty())
            dialog.selectFile(offered);
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
            chosen = dialog.selectedFiles().constFirst();
    }
    if (chosen.isEmpty())
        return chosen;
    if (QFileInfo(chosen).suffix().isEmpty() && !spec->defaultSuffix.isEmpty() &&
        !QFileInfo::exists(chosen))
        chosen += QLatin1Char('.') + spec->defaultSuffix;
    return chosen;
}

QString fileDialog(QWidget *parent, FileDialogSpec *spec, bool save)
{
    QString offered = spec->fileName;
    for (;;) {
        const QString chosen = chooseFile(parent, spec, offered, save);
        if (chosen.isEmpty())
            return chosen;
        // No: back to the dialog, which offers the name again.
        // A folder is never replaced: writing to it fails as it would have.
        const QFileInfo info(chosen);
        if (save && info.exists() && !info.isDir() && !confirmReplace(parent, chosen)) {
            offered = chosen;
            continue;
        }
        spec->fileName = chosen;
        return chosen;
    }
}

} // namespace

QString Dialogs::openFileName(QWidget *parent, FileDialogSpec *spec)
{
    return fileDialog(parent, spec, false);
}

QString Dialogs::saveFileName(QWidget *parent, FileDialogSpec *spec)
{
    return fileDialog(parent, spec, true);
}

QString Dialogs::folderName(QWidget *parent, const QString &caption, const QString &start)
{
    if (g_answerer)
        return g_answerer->fileName({DialogAnswerer::Kind::Folder, caption, QString(), start});
    return QFileDialog::getExistingDirectory(parent, caption, start);
}
