#include "gui/mainwindow/mainwindow.h"

#include "filter/spammerlist.h"
#include "filter/spammerlistfile.h"
#include "gui/addspammerdialog.h"
#include "gui/dialogs.h"
#include "gui/spammerlistview.h"

#include <QFileInfo>
#include <QItemSelectionModel>

#include <memory>

// The spammer list's commands. "Spamers.txt" is written whole on a worker thread after each
// add and remove, so the window never waits for the disk at any list size.

bool MainWindow::reloadSpammerList()
{
    if (!m_spammerFile->reload(spamersPath()))
        return false;
    // Said when the file is read, not at every look that finds it unchanged.
    if (m_spammerFile->reloaded() && !m_spammerFile->entriesWarning().isEmpty())
        setStatus(m_spammerFile->entriesWarning());
    return true;
}

quint64 MainWindow::writeSpammerList()
{
    return m_spammerFile->save(spamersPath());
}

void MainWindow::addSpammerEntry(const QByteArray &entry, std::function<void(bool)> done)
{
    m_spammers->add(entry);
    const quint64 version = writeSpammerList();
    if (!done)
        return;
    // The caller hears whether the file took the entry once it has landed; the window stays
    // live meanwhile.
    bool ok = false;
    if (m_spammerFile->isSaved(version, &ok)) {
        done(ok);
        return;
    }
    auto landed = std::make_shared<QMetaObject::Connection>();
    *landed = connect(m_spammerFile, &SpammerListFile::saved, this,
                      [this, landed, version, done = std::move(done)](quint64 saved, bool) {
                          if (saved < version)
                              return;
                          disconnect(*landed);
                          bool ok = false;
                          m_spammerFile->isSaved(version, &ok);
                          done(ok);
                      });
}

void MainWindow::addSpammer()
{
    if (m_addSpammerDialog)
        m_addSpammerDialog->exec();
}

void MainWindow::removeSpammer()
{
    const QModelIndex current = spammerListBox->currentIndex();
    if (current.isValid() && current.row() < m_spammers->size() &&
        spammerListBox->selectionModel()->isSelected(current))
        m_spammers->removeAt(current.row());
    writeSpammerList();
}

void MainWindow::loadSpammers()
{
    const QString path = Dialogs::openFileName(this, &m_openDialog);
    if (path.isEmpty())
        return;
    QList<QByteArray> entries;
    if (SpammerList::readFile(path, &entries)) {
        const QString warning = SpammerList::entriesWarning(QFileInfo(path).fileName(), entries);
        m_spammers->replaceAll(entries);
        if (!warning.isEmpty())
            setStatus(warning);
    }
}

void MainWindow::saveSpammers()
{
    const QString path = Dialogs::saveFileName(this, &m_saveDialog);
    if (path.isEmpty())
        return;
    SpammerList::writeFile(path, m_spammers->entries());
}
