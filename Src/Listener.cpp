// Listener.cpp
