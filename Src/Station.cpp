// Station.cpp
