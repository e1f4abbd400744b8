#pragma once

#include <memory>

class TForm1;
class TForm2;
class TForm3;
class TForm4;
class TForm6;
class TPOP3ExcercizerForm;

// The program's windows, created hidden at start in their fixed order (the main window first)
// and released together at the end. Each window learns of the others it uses here.
class ProgramWindows
{
public:
    ProgramWindows();
    ~ProgramWindows();
    ProgramWindows(const ProgramWindows &) = delete;
    ProgramWindows &operator=(const ProgramWindows &) = delete;

    TForm3 *Form3 = nullptr;
    TForm2 *Form2 = nullptr;
    TPOP3ExcercizerForm *POP3ExcercizerForm = nullptr;
    TForm4 *Form4 = nullptr;
    TForm1 *Form1 = nullptr;
    TForm6 *Form6 = nullptr;

private:
    std::unique_ptr<TForm3> m_form3;
    std::unique_ptr<TForm2> m_form2;
    std::unique_ptr<TPOP3ExcercizerForm> m_session;
    std::unique_ptr<TForm4> m_form4;
    std::unique_ptr<TForm1> m_form1;
    std::unique_ptr<TForm6> m_form6;
};
