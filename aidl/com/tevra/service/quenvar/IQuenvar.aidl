package com.tevra.service.quenvar;

// Control interface of the audio pass-through service "quenvar".
interface IQuenvar {
    void startCast();
    void stopCast();
    int setSourceIn(int source);
}
