// Messaging.cpp
