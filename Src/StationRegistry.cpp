// StationRegistry.cpp
