// IdleCountdownTimer.cpp
