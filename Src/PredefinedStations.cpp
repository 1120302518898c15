// PredefinedStations.cpp
