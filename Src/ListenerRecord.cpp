// ListenerRecord.cpp
