// WeakReference.cpp
