#include "gui/programwindows.h"

#include "gui/accountchooser.h"
#include "gui/addspammerdialog.h"
#include "gui/mainwindow/mainwindow.h"
#include "gui/messagepreview.h"
#include "gui/senderswindow.h"
#include "gui/sizecleansessiondialog.h"

ProgramWindows::ProgramWindows()
{
    m_form3 = std::make_unique<TForm3>();
    Form3 = m_form3.get();
    m_form2 = std::make_unique<TForm2>();
    Form2 = m_form2.get();
    Form3->attachChooser(Form2);
    m_session = std::make_unique<TPOP3ExcercizerForm>();
    POP3ExcercizerForm = m_session.get();
    m_form4 = std::make_unique<TForm4>(POP3ExcercizerForm);
    Form4 = m_form4.get();
    m_form1 = std::make_unique<TForm1>(Form3->Senders, &Form3->SaveDialog1);
    Form1 = m_form1.get();
    m_form6 = std::make_unique<TForm6>();
    Form6 = m_form6.get();

    Form3->POP3ExcercizerForm = POP3ExcercizerForm;
    Form3->Form4 = Form4;
    Form3->Form1 = Form1;
    Form3->Form6 = Form6;
    Form6->setAdder([form3 = Form3](const QByteArray &entry) { return form3->addSpammer(entry); });
}

// The dialogs go first: they may refer to the main window's state.
ProgramWindows::~ProgramWindows()
{
    m_form6.reset();
    m_form1.reset();
    m_form4.reset();
    m_session.reset();
    m_form2.reset();
    m_form3.reset();
}
