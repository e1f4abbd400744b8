#include "mainwindow/tform3.h"

// The automatic cleaning triggers: connect events, the period and the wait.

void TForm3::setupTriggers() {}

void TForm3::startPeriodTimerIfLan() {}

void TForm3::Timer1Timer() {}
void TForm3::Timer3Timer() {}
void TForm3::Timer4Timer() {}
void TForm3::Timer5Timer() {}
void TForm3::Timer6Timer() {}
