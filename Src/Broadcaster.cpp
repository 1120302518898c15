// Broadcaster.cpp
