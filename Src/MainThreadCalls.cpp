// MainThreadCalls.cpp
