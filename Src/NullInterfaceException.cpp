// NullInterfaceException.cpp
