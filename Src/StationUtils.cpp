// StationUtils.cpp
