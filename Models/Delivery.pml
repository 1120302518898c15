/*
 * Delivery.pml: the delivery, removal and station-lifetime protocol of
 * VornMessaging, for the SPIN model checker (scripts/check-model.sh runs it).
 * docs/ARCHITECTURE.md maps each process and step to the code.
 *
 * The world: station S0 (identifier A, the default factory) holding the
 * handler L0 and station S1, to which it relays; S1 (identifier B, made by the
 * module's factory F) holding the handler L1; S2, the station of A registered
 * again once S0 has left the map, holding nobody. Three threads:
 *   Main    one top-level broadcast (StationUtils::BroadcastMessage(A), or
 *           Station::BroadcastMessage on S0 or S1 found beforehand), in which
 *           a handler may broadcast again on its own station, dispose of it,
 *           or remove its own listener from it and go on running;
 *           runs the queued flush whenever one is queued; joins the workers;
 *           the final Terminate.
 *   Ending  ends the subscription of L0 or of L1 (made by identifier or on
 *           the Station object, the end is the same: it leaves every
 *           station on the listener's back-list, waits at the gates, then
 *           for the listener's delivery count), or removes L0 by A or L1 by
 *           B with StationUtils::RemoveListener (the station in the map,
 *           held, then every retired station of the identifier, each kept
 *           with a use; each removal waiting at its gate, then for the
 *           deliveries to the listener in progress when it began).
 *   Module  up to two of: dispose of A or B, register A again, unregister F,
 *           a StationUtils action on B, a retain of B given back at its end.
 *
 * Each lock section of the code is one atomic step: within it the code
 * touches only what the lock guards (or single atomic words). Waits (a
 * removal's gate, the join) are blocking statements, so a wait that nobody
 * ends is an invalid end state.
 *
 * Fault variants, each a fault that the library's code had or could have:
 *   FAULT_NESTED_RELEASE     a removal's gate opened by the first delivery of
 *                            those it waits for to end (a nested one),
 *                            for a listener whose removal has only the
 *                            gates (no wait for earlier deliveries).
 *   FAULT_MID_RELAY          a relay through a station keeps no claim on it.
 *   FAULT_WORKER_DESTROY     a station given up by its last claim on a
 *                            worker destroyed there.
 *   FAULT_RETIRED_UNREACHED  StationUtils::RemoveListener reaches only the
 *                            station in the map: no UseRetired.
 *   FAULT_DYING_UNCOUNTED    UnregisterFactory counts the retired list only,
 *                            not the dying list (sDying) of stations whose
 *                            destructor has yet to return.
 *   FAULT_BACKLIST_UNLOCKED  Broadcaster::EndSubscription reads the
 *                            listener's back-list under the edge lock and
 *                            leaves each broadcaster after releasing it.
 *   FAULT_NO_EARLIER_WAIT    Broadcaster::RemoveListener off the main thread
 *                            returns after its gate, without waiting for
 *                            the deliveries to the listener in progress.
 */

#define S0 0
#define S1 1
#define S2 2       /* the station of A registered again, after S0 */
#define NSTATIONS 3

/* Identifiers. */
#define A 0
#define B 1
#define SID(s) ((s) == S1 -> B : A)
/* The first station of a set of stations (a bit each). */
#define FIRST(m) (((m) & 1) -> S0 : (((m) & 2) -> S1 : S2))

/* Listener identities in the stations' lists: the handlers, and S1 as the
   listener that relays. */
#define L0 0
#define L1 1
#define RELAY 2
#define NONE 255

/* Slots of each station's list, front first (newest registration first). A
   removal marks its slot NONE in place, as the broadcaster drops a record
   while broadcasts are in progress. */
#define NSLOTS 2
byte slot[NSTATIONS * NSLOTS];

/* A station object's life. */
#define UNREGISTERED 0
#define MADE 1      /* in the station map */
#define RETIRED 2   /* left the map, among the retired stations */
#define DOOMED 3    /* taken to be destroyed at the end of a registry section */
#define DYING 4     /* its destructor runs */
#define GONE 5
byte st[NSTATIONS];

/* The station's use state (StationLifetime) and its record. */
byte uses[NSTATIONS];
byte holds[NSTATIONS];
bool mark[NSTATIONS];     /* kDisposePending in the use state */
byte retain[NSTATIONS];   /* StationRecord::mRetainCount */
bool pend[NSTATIONS];     /* StationRecord::mDisposePending */
bool flushQueued;         /* the flush of the retired stations is queued */
bool dying[NSTATIONS];    /* on the registry's dying list (sDying) */

/* Listener::mBroadcasters of L0, L1 and S1 (as RELAY): a bit per station
   that holds the listener by raw pointer. */
byte bl[3];
byte ldel[2];             /* Listener::mDeliveries of L0 and L1 */
byte lq[2];               /* high half of Listener::mDeliveries: returns of ldel[] to 0 */

/* The main thread's broadcasts, innermost last: the station, the next slot
   to look at, the record delivered to now (currentRecord), whether the frame
   still holds its listener (DeliveryFrames::Frame::mListener), whether
   retired stations wait for that delivery's end (mStationsWait), whether the
   entry has left mBroadcasts, and what called the broadcast. */
#define MAXDEPTH 3
#define K_UTILS 0   /* StationUtils::BroadcastMessage: a hold and a use */
#define K_DIRECT 1  /* Station::BroadcastMessage on a station found before */
#define K_RELAY 2   /* Station::ListenToMessage */
#define K_NESTED 3  /* a handler's Station::BroadcastMessage */
byte depth;
byte fs[MAXDEPTH];
byte fp[MAXDEPTH];
byte fd[MAXDEPTH];
bool fl[MAXDEPTH];
bool fw[MAXDEPTH];
bool fe[MAXDEPTH];
byte fk[MAXDEPTH];

/* Gates of waiting removals, per station and handler: the broadcasts
   counted (a bit per frame) and the gate (0 none, 1 closed, 2 open). */
#define GATE(s, l) ((s) * 2 + (l))
#define WAITING (gate[0] == 1 || gate[1] == 1 || gate[2] == 1 || gate[3] == 1 || \
                 gate[4] == 1 || gate[5] == 1)
byte gmask[NSTATIONS * 2];
byte gate[NSTATIONS * 2];

/* What the properties look at, kept beside the protocol's own state. */
byte inside[NSTATIONS];  /* broadcasts, relays, actions and removals in it */
byte hrun[2];            /* handler calls running */
bool removed[2];         /* a worker's removal of the handler has returned */
bool endingDone;
bool moduleDone;
bool terminated;
bool nestedDone;         /* bounds: one nested broadcast; one disposal or */
bool disposeDone;        /* one removal of itself by a handler */

#define MAINPID 0

/* Coverage: scripts/check-model.sh compiles the model with COVER set to each
   mark's number in turn and expects SPIN to reach it, so that no road the
   properties speak of is closed off by the model itself. */
#ifndef COVER
#define COVER 0
#endif
#define REACH(n) assert(COVER != n)

/* Scratch of single atomic steps, kept out of the state vector. */
hidden byte hi, hj, hg, hs, ho;
hidden byte hheld, hdone, hbusy, hx;

/* ---------------------------------------------------------------- gates */

/* Broadcaster::FinishDelivery for frame k, in its next lock section. */
inline finishDelivery(k) {
    if
    :: fd[k] == L0 || fd[k] == L1 ->
        hg = GATE(fs[k], fd[k]);
        if
        :: gate[hg] == 1 && (gmask[hg] & (1 << k)) != 0 ->
#ifdef FAULT_NESTED_RELEASE
            gmask[hg] = 0;
#else
            gmask[hg] = gmask[hg] & ~(1 << k);
#endif
            if
            :: gmask[hg] == 0 -> gate[hg] = 2; REACH(3)
            :: else -> skip
            fi
        :: else -> skip
        fi
    :: else -> skip
    fi
}

/* Broadcaster::OpenRemainingGates: no broadcast on the station is left. */
inline openRemainingGates(s) {
    hbusy = false;
    for (hj : 0 .. MAXDEPTH - 1) {
        if
        :: hj < depth && fs[hj] == s && !fe[hj] -> hbusy = true
        :: else -> skip
        fi
    }
    if
    :: !hbusy ->
        for (hj : 0 .. 1) {
            if
            :: gate[GATE(s, hj)] == 1 -> gate[GATE(s, hj)] = 2; gmask[GATE(s, hj)] = 0
            :: else -> skip
            fi
        }
    :: else -> skip
    fi
}

/* Broadcaster::DetachListenerRecord: off the main thread, every broadcast in
   progress on s whose current record is l is counted for the gate; on the
   main thread the record is only dropped. */
inline detach(s, l) {
    assert(st[s] == MADE || st[s] == RETIRED || st[s] == DOOMED);
    hg = GATE(s, l);
    for (hi : 0 .. NSLOTS - 1) {
        if
        :: slot[s * NSLOTS + hi] == l ->
            slot[s * NSLOTS + hi] = NONE;
            gmask[hg] = 0;
            for (hj : 0 .. MAXDEPTH - 1) {
                if
                :: _pid != MAINPID && hj < depth && !fe[hj] && fs[hj] == s && fd[hj] == l ->
                    gmask[hg] = gmask[hg] | (1 << hj)
                :: else -> skip
                fi
            }
            if
            :: gmask[hg] != 0 ->
                gate[hg] = 1;
                REACH(1);
                if
                :: gmask[hg] != 1 && gmask[hg] != 2 && gmask[hg] != 4 -> REACH(2)
                :: else -> skip
                fi
            :: else -> skip
            fi
        :: else -> skip
        fi
    }
}

/* The edge-lock section of Broadcaster::RemoveListener(l, true): the record
   detached (DetachListenerRecord) and s taken off the listener's back-list
   (Listener::RemoveBroadcaster). */
inline leave(s, l) {
    detach(s, l);
    bl[l] = bl[l] & ~(1 << s)
}

/* ----------------------------------------------------- station lifetime */

/* DeliveryFrames::Holds(S1): a delivery of the main thread is inside S1's
   relay now (S0 delivering to it). A plain station's relay use lies within
   that delivery, so the two are one claim here. */
inline frameHolds(s) {
    hheld = false;
#ifndef FAULT_MID_RELAY
    for (hj : 0 .. MAXDEPTH - 1) {
        if
        :: s == S1 && hj < depth && fl[hj] && fd[hj] == RELAY -> hheld = true
        :: else -> skip
        fi
    }
#endif
}

/* DeliveryFrames::DeferToDeliveryEnd(S1): the innermost delivery to it. */
inline deferToDeliveryEnd(s) {
    hdone = false;
    for (hj : 0 .. MAXDEPTH - 1) {
        if
        :: s == S1 && MAXDEPTH - 1 - hj < depth && fl[MAXDEPTH - 1 - hj] &&
           fd[MAXDEPTH - 1 - hj] == RELAY && !hdone ->
            fw[MAXDEPTH - 1 - hj] = true; hdone = true; REACH(4)
        :: else -> skip
        fi
    }
}

#define unused(s) (uses[s] == 0 && holds[s] == 0)

inline doom(s, doomed) {
    printf("MSC: S%d is taken to be destroyed\n", s);
    assert(st[s] == RETIRED);
    st[s] = DOOMED;
    /* RegistrySection::Doom; the section moves it to sDying before it
       releases the lock */
    dying[s] = true;
    doomed = doomed | (1 << s)
}

/* Discard: the registry has given s up (EraseRecord, Terminate). In a
   registry section; doomed collects what the section's end destroys. */
inline discard(s, doomed, hand) {
    printf("MSC: S%d leaves the map\n", s);
    st[s] = RETIRED;
    frameHolds(s);
#ifdef FAULT_WORKER_DESTROY
    if
    :: unused(s) && !hheld -> doom(s, doomed)
    :: else -> skip
    fi
#else
    if
    :: unused(s) && _pid == MAINPID && !hheld -> doom(s, doomed)
    :: else ->
        if
        :: unused(s) ->
            hdone = false;
            if
            :: _pid == MAINPID -> deferToDeliveryEnd(s)
            :: else -> skip
            fi;
            if
            :: !hdone -> hand = true
            :: else -> skip
            fi
        :: else -> skip
        fi
    fi
#endif
}

/* DoomUnusedRetired, on the main thread in a registry section. */
inline doomUnusedRetired(doomed) {
    for (hs : 0 .. NSTATIONS - 1) {
        if
        :: st[hs] == RETIRED && unused(hs) ->
            frameHolds(hs);
            if
            :: !hheld -> doom(hs, doomed)
            :: else -> deferToDeliveryEnd(hs)
            fi
        :: else -> skip
        fi
    }
}

/* EraseRecord. */
inline eraseRecord(s, doomed, hand) {
    discard(s, doomed, hand)
}

/* DeferDisposal: true (kept, pending) while the record is claimed. */
inline deferDisposal(s, kept) {
    mark[s] = true;
    kept = retain[s] != 0 || holds[s] != 0;
    if
    :: kept -> pend[s] = true
    :: else -> skip
    fi
}

/* What follows a registry section (~RegistrySection): the stations that it
   doomed are destroyed with the lock released, each destructor in two steps,
   so that other threads may run while it runs; then they leave the dying
   list (ForgetDying); then a flush is queued if one was handed over. The
   low three bits of doomed are the stations to destroy, the next three
   those destroyed and still on the dying list. */
inline endSection(doomed, hand, t) {
    do
    :: atomic {
        (doomed & 7) != 0 ->
        t = ((doomed & 1) -> S0 : ((doomed & 2) -> S1 : S2));
        if
        :: _pid == MAINPID -> printf("MSC: main destroys S%d\n", t)
        :: else -> printf("MSC: worker %d destroys S%d\n", _pid, t)
        fi;
        assert(_pid == MAINPID);
        assert(st[t] == DOOMED);
        assert(inside[t] == 0 && unused(t));
        st[t] = DYING;
        /* ~Station, each part in one section of the edge lock: its Listener
           part leaves every broadcaster on its back-list
           (LeaveEveryBroadcaster, on the main thread no removal waits), its
           Broadcaster part takes itself off its listeners' back-lists. */
        if
        :: t == S1 ->
            for (hx : 0 .. NSTATIONS - 1) {
                if
                :: (bl[RELAY] & (1 << hx)) != 0 ->
                    for (hj : 0 .. NSLOTS - 1) {
                        if
                        :: slot[hx * NSLOTS + hj] == RELAY -> slot[hx * NSLOTS + hj] = NONE
                        :: else -> skip
                        fi
                    }
                :: else -> skip
                fi
            };
            hx = 0;
            bl[RELAY] = 0
        :: else -> skip
        fi;
        for (hj : 0 .. 2) {
            bl[hj] = bl[hj] & ~(1 << t)
        }
        for (hj : 0 .. NSLOTS - 1) {
            slot[t * NSLOTS + hj] = NONE
        }
       }
       atomic {
        st[t] = GONE;
        doomed = (doomed & ~(1 << t)) | (8 << t);
        t = 0;
        /* The last destructor has returned: ForgetDying. */
        if
        :: (doomed & 7) == 0 ->
            for (hj : 0 .. NSTATIONS - 1) {
                if
                :: (doomed & (8 << hj)) != 0 -> dying[hj] = false
                :: else -> skip
                fi
            }
            doomed = 0
        :: else -> skip
        fi
       }
    :: atomic {
        doomed == 0 ->
        if
        :: hand && !terminated ->
            flushQueued = true;
            if
            :: _pid != MAINPID -> REACH(5)
            :: else -> skip
            fi
        :: else -> skip
        fi;
        hand = false
       };
       break
    od
}

/* The station of the record of identifier id, or NONE. */
inline lookup(id, s) {
    if
    :: id == A && st[S0] == MADE -> s = S0
    :: id == A && st[S2] == MADE -> s = S2
    :: id == B && st[S1] == MADE -> s = S1
    :: else -> s = NONE
    fi
}

/* HoldForUse(id): a hold on the station of the record, if there is one. */
inline holdForUse(id, s, got) {
    lookup(id, s);
    got = s != NONE;
    if
    :: got ->
        if
        :: pend[s] -> mark[s] = true
        :: else -> skip
        fi;
        holds[s]++;
        inside[s]++
    :: else -> skip
    fi
}

/* ~ScopedStationRetain for a hold: TryEndHold without the lock, or
   EndHeldUse under it when a disposal is pending; the last claim on a
   retired station has it destroyed on the main thread, or handed there. */
inline endHold(s, doomed, hand, last, kept, t) {
    atomic {
        inside[s]--;
        kept = mark[s];
        if
        :: !kept ->
            holds[s]--;
            last = st[s] == RETIRED && unused(s)
        :: else -> skip
        fi
    }
    if
    :: kept ->
        /* EndHeldUse */
        atomic {
            REACH(7);
            holds[s]--;
            last = st[s] == RETIRED && unused(s);
            if
            :: holds[s] == 0 && st[s] == MADE && retain[s] == 0 && pend[s] ->
                eraseRecord(s, doomed, hand);
                REACH(9);
                last = false;
                if
                :: _pid == MAINPID -> doomUnusedRetired(doomed)
                :: else -> skip
                fi
            :: else -> skip
            fi;
            if
            :: last && _pid == MAINPID -> doomUnusedRetired(doomed)
            :: last && _pid != MAINPID -> hand = true
            :: else -> skip
            fi;
            kept = false;
            last = false
        }
        endSection(doomed, hand, t)
    :: !kept && last ->
        /* HeldStationReleased */
        atomic {
            last = false;
            if
            :: _pid == MAINPID -> doomUnusedRetired(doomed)
            :: else -> hand = true
            fi
        }
        endSection(doomed, hand, t)
    :: else -> skip
    fi
}

/* ScopedStationUse's end: the last use of a retired station. */
inline endUse(s, doomed, hand, last, t) {
    atomic {
        inside[s]--;
        uses[s]--;
        last = st[s] == RETIRED && unused(s)
    }
    if
    :: last ->
        /* RetiredStationUnused for a plain Station */
        atomic {
            last = false;
            if
            :: _pid == MAINPID ->
                doomUnusedRetired(doomed);
                if
                :: doomed != 0 -> REACH(13)
                :: else -> skip
                fi
            :: else -> hand = true
            fi
        }
        endSection(doomed, hand, t)
    :: else -> skip
    fi
}

/* StationRegistry::DisposeStation(id). */
inline disposeStation(id, doomed, hand, kept, t) {
    atomic {
        kept = false;
        lookup(id, ho);
        if
        :: ho != NONE ->
            if
            :: _pid == MAINPID -> printf("MSC: main (a handler) disposes of S%d\n", ho)
            :: else -> printf("MSC: module disposes of S%d\n", ho)
            fi;
            deferDisposal(ho, kept);
            if
            :: !kept ->
                eraseRecord(ho, doomed, hand);
                if
                :: _pid == MAINPID -> doomUnusedRetired(doomed)
                :: else -> skip
                fi
            :: else -> skip
            fi
        :: else -> skip
        fi
    }
    endSection(doomed, hand, t)
}

/* ------------------------------------------------------------ main thread */

inline push(s, kind) {
    assert(st[s] == MADE || st[s] == RETIRED);
    assert(depth < MAXDEPTH);
    fs[depth] = s;
    fp[depth] = 0;
    fd[depth] = NONE;
    fl[depth] = false;
    fw[depth] = false;
    fe[depth] = false;
    fk[depth] = kind;
    inside[s]++;
    depth++
}

active proctype Main() {
    byte k, s, l, t, doomed, kind, go;
    bool got, hand, last, kept;
    byte rounds;

    /* The start: the stations made and subscribed to, the workers started. */
    atomic {
        st[S0] = MADE;
        st[S1] = MADE;
        slot[S0 * NSLOTS] = L0;
        slot[S0 * NSLOTS + 1] = RELAY;
        slot[S1 * NSLOTS] = L1;
        slot[S1 * NSLOTS + 1] = NONE;
        slot[S2 * NSLOTS] = NONE;
        slot[S2 * NSLOTS + 1] = NONE;
        bl[L0] = 1 << S0;
        bl[L1] = 1 << S1;
        bl[RELAY] = 1 << S0;
        run Ending();
        run Module()
    }

top:
    do
    :: rounds == 0 ->
        rounds++;
        if
        :: atomic { holdForUse(A, s, got) };
            if
            :: got ->
                atomic { printf("MSC: main broadcasts on A\n"); uses[s]++; push(s, K_UTILS) };
                goto section
            :: else -> skip
            fi
        :: atomic { got = st[S0] == MADE };
            if
            :: got ->
                atomic { printf("MSC: main broadcasts on S0\n"); uses[S0]++; push(S0, K_DIRECT) };
                goto section
            :: else -> skip
            fi
        :: atomic { got = st[S1] == MADE };
            if
            :: got ->
                atomic { printf("MSC: main broadcasts on S1\n"); uses[S1]++; push(S1, K_DIRECT) };
                goto section
            :: else -> skip
            fi
        fi
    :: flushQueued ->
        /* RunQueuedFlush */
        atomic {
            flushQueued = false;
            doomUnusedRetired(doomed);
            if
            :: doomed != 0 -> REACH(6)
            :: else -> skip
            fi
        };
        endSection(doomed, hand, t)
    :: rounds == 1 && endingDone && moduleDone -> break
    od;
    goto terminate;

section:
    /* A lock section of Broadcaster::BroadcastMessage: the delivery before
       is finished, the next record found and its delivery begun. */
    atomic {
        k = depth - 1;
        s = fs[k];
        assert(st[s] == MADE || st[s] == RETIRED);
        finishDelivery(k);
        fd[k] = NONE;
        do
        :: fp[k] < NSLOTS && slot[s * NSLOTS + fp[k]] == NONE -> fp[k]++
        :: fp[k] < NSLOTS && slot[s * NSLOTS + fp[k]] != NONE ->
            fd[k] = slot[s * NSLOTS + fp[k]];
            fl[k] = true;
            fp[k]++;
            if
            :: fd[k] != RELAY ->
                l = fd[k];
                printf("MSC: main delivers to L%d through S%d\n", l, s);
                assert(!removed[l]);
                /* Listener::BeginDelivery */
                ldel[l]++;
                hrun[l]++
            :: else -> skip
            fi;
            break
        :: fp[k] == NSLOTS -> fe[k] = true; break
        od;
        /* A relay is Station::ListenToMessage on S1, after the section; the
           frame's hold on S1 covers the moments between. */
        if
        :: fe[k] -> go = 1
        :: fd[k] == RELAY ->
            printf("MSC: S0 relays to S1\n");
#ifndef FAULT_MID_RELAY
            uses[S1]++;
#endif
            push(S1, K_RELAY);
            go = 2
        :: else -> go = 0
        fi
    }
    if
    :: go == 1 -> go = 0; goto popped
    :: go == 2 -> go = 0; goto section
    :: go == 0 -> skip
    fi;

    if
    :: skip
    :: !nestedDone && depth < MAXDEPTH ->
        atomic { printf("MSC: L%d broadcasts on S%d\n", l, s); nestedDone = true; uses[s]++; push(s, K_NESTED) };
        goto section
    :: !disposeDone ->
        disposeDone = true;
        disposeStation(SID(s), doomed, hand, kept, t)
    :: !disposeDone && l == L0 && depth == 1 ->
        /* Station::RemoveListener(this, true) from the handler, which then
           goes on running: the record is dropped with no gate, and the
           frame still holds the listener until the handler returns. Bound:
           L0's handler, in the top-level broadcast, instead of a disposal. */
        atomic {
            printf("MSC: L%d removes itself from S%d\n", l, s);
            disposeDone = true;
            leave(s, l);
            REACH(18)
        }
    fi;

handlerEnd:
    /* The handler returns: EndRawDelivery, then the retired stations that
       waited for this delivery are looked at (DestroyRetiredAtDeliveryEnd).
       What the frame holds is the main thread's own, so one step. */
    atomic {
        k = depth - 1;
        l = fd[k];
        hrun[l]--;
        /* Listener::EndDelivery */
        ldel[l]--;
        if
        :: ldel[l] == 0 -> lq[l]++
        :: else -> skip
        fi;
        l = 0;
        fl[k] = false;
        if
        :: fw[k] -> fw[k] = false; doomUnusedRetired(doomed)
        :: else -> skip
        fi
    }
    endSection(doomed, hand, t);
    goto section;

relayEnd:
    atomic {
        k = depth - 1;
        fl[k] = false;
        if
        :: fw[k] -> fw[k] = false; doomUnusedRetired(doomed)
        :: else -> skip
        fi
    }
    endSection(doomed, hand, t);
    goto section;

popped:
    /* The broadcast's last lock section, then the return to its caller. */
    atomic {
        openRemainingGates(s);
        kind = fk[k];
        depth--;
        if
        :: fw[k] && depth > 0 -> fw[depth - 1] = true
        :: fw[k] && depth == 0 -> flushQueued = true
        :: else -> skip
        fi
    }
#ifdef FAULT_MID_RELAY
    if
    :: kind == K_RELAY -> inside[s]--
    :: else -> endUse(s, doomed, hand, last, t)
    fi;
#else
    endUse(s, doomed, hand, last, t);
#endif
    if
    :: kind == K_UTILS ->
        endHold(s, doomed, hand, last, kept, t);
        goto top
    :: kind == K_DIRECT -> goto top
    :: kind == K_RELAY -> goto relayEnd
    :: kind == K_NESTED -> goto handlerEnd
    fi;

terminate:
    /* Messaging::Terminate: StationRegistry::Terminate gives every station
       in the map up, then the queue runs (the flush among it). */
    atomic {
        printf("MSC: main terminates\n");
        for (s : 0 .. NSTATIONS - 1) {
            if
            :: st[s] == MADE -> discard(s, doomed, hand)
            :: else -> skip
            fi
        };
        s = 0;
        if
        :: doomed != 0 -> REACH(14)
        :: else -> skip
        fi
    }
    endSection(doomed, hand, t);
    terminated = true;
    if
    :: flushQueued ->
        atomic { flushQueued = false; doomUnusedRetired(doomed) };
        endSection(doomed, hand, t)
    :: else -> skip
    fi;
    for (s : 0 .. NSTATIONS - 1) {
        assert(st[s] == GONE || st[s] == UNREGISTERED);
        assert(!dying[s])
    }
}

/* ---------------------------------------------------------------- workers */

/* The end of Broadcaster::RemoveListener off the main thread: the pass
   through the gate of s and l, if this removal set one (it waits while the
   gate is closed), then Listener::WaitForEarlierDeliveries. That reads q,
   the count of returns of ldel[l] to 0, first, and waits until ldel[l] is 0
   or q has moved on, so never for a delivery that began after the read. The
   read is one step with the pass, which only turns an open gate into none,
   two states that no other step tells apart: no interleaving is lost. FAULT_NESTED_RELEASE checks the gates
   alone, as they hold the removal of a weak-pointer or host-object
   listener, which has no such count: for a raw one the wait would hide a
   gate opened too early. */
#if !defined(FAULT_NO_EARLIER_WAIT) && !defined(FAULT_NESTED_RELEASE)
#define EARLIER_WAIT 1
#endif
inline passGate(s, l, q) {
    atomic {
        gate[GATE(s, l)] != 1 ->
        gate[GATE(s, l)] = 0;
#ifdef EARLIER_WAIT
        q = lq[l];
        if
        :: ldel[l] != 0 -> REACH(19)
        :: else -> skip
        fi
#endif
    }
#ifdef EARLIER_WAIT
    atomic { ldel[l] == 0 || lq[l] != q -> q = 0 }
#endif
}

/* Station::RemoveListener(l, true) on s off the main thread. */
inline removeFrom(s, l, q) {
    atomic { leave(s, l) };
    passGate(s, l, q)
}

inline removalReturns(l) {
    atomic {
        printf("MSC: removal of L%d returns\n", l);
        assert(hrun[l] == 0);
        removed[l] = true
    }
}

/* StationUtils::RemoveListener(id, l) off the main thread
   (RemoveFromStationsOf): the station in the map held (h) and l removed
   from it; then, under the registry lock (UseRetired), a use begun on every
   retired station of the identifier (the bits of r), l removed from each,
   and the uses ended (EndRetiredUses), the last one seeing to the station's
   destruction (HeldStationReleased). */
inline removeById(id, l, h, r, q, got, doomed, hand, last, kept, t) {
    atomic {
        printf("MSC: ending removes L%d by its identifier\n", l);
        holdForUse(id, h, got)
    }
    if
    :: got -> removeFrom(h, l, q); endHold(h, doomed, hand, last, kept, t)
    :: else -> skip
    fi;
#ifndef FAULT_RETIRED_UNREACHED
    atomic {
        r = 0;
        for (hj : 0 .. NSTATIONS - 1) {
            if
            :: SID(hj) == id && st[hj] == RETIRED ->
                uses[hj]++;
                inside[hj]++;
                r = r | (1 << hj);
                REACH(12);
                if
                :: got -> REACH(15)
                :: else -> skip
                fi
            :: else -> skip
            fi
        }
    }
    /* h: the stations left to remove from */
    h = r;
    do
    :: h != 0 ->
        atomic { t = FIRST(h); h = h & ~(1 << t); leave(t, l) };
        passGate(t, l, q)
    :: else -> t = 0; break
    od;
    if
    :: r != 0 ->
        atomic {
            last = false;
            for (hj : 0 .. NSTATIONS - 1) {
                if
                :: (r & (1 << hj)) != 0 ->
                    inside[hj]--;
                    uses[hj]--;
                    last = last || (st[hj] == RETIRED && unused(hj))
                :: else -> skip
                fi
            }
            r = 0;
            /* HeldStationReleased, off the main thread */
            if
            :: last -> last = false; hand = true; REACH(16)
            :: else -> skip
            fi
        }
        endSection(doomed, hand, t)
    :: else -> skip
    fi;
#endif
    removalReturns(l);
    got = false;
    h = 0
}

/* Subscription::Disconnect, for a subscription made by identifier or on a
   Station object alike: Broadcaster::EndSubscription. In one section of the
   edge lock, which ~Station's parts take too, l leaves every station on its
   back-list (bits of r), so none of them is destroyed meanwhile; then the
   gates are passed with the lock released; then, off the main thread, the
   wait for the listener's delivery count. */
inline endSubscription(l, r, t) {
    atomic {
        printf("MSC: ending ends the subscription of L%d\n", l);
        r = bl[l];
#ifndef FAULT_BACKLIST_UNLOCKED
        for (hx : 0 .. NSTATIONS - 1) {
            if
            :: (r & (1 << hx)) != 0 -> detach(hx, l)
            :: else -> skip
            fi
        };
        hx = 0;
        bl[l] = 0
    }
#else
    }
    for (t : 0 .. NSTATIONS - 1) {
        if
        :: (r & (1 << t)) != 0 -> atomic { detach(t, l) }
        :: else -> skip
        fi
    };
    bl[l] = 0;
#endif
    do
    :: r != 0 ->
        atomic {
            gate[GATE(FIRST(r), l)] != 1 ->
            t = FIRST(r);
            if
            :: gate[GATE(t, l)] == 2 -> REACH(17)
            :: else -> skip
            fi;
            gate[GATE(t, l)] = 0;
            r = r & ~(1 << t)
        }
    :: else -> break
    od;
    /* Listener::WaitForDeliveries(0), then the return */
    atomic {
        ldel[l] == 0 ->
        t = 0;
        r = 0;
        removalReturns(l)
    }
}

proctype Ending() {
    byte h, r, t, q, doomed;
    bool got, hand, last, kept;
    if
    :: endSubscription(L0, r, t)
    :: endSubscription(L1, r, t)
    :: removeById(A, L0, h, r, q, got, doomed, hand, last, kept, t)
    :: removeById(B, L1, h, r, q, got, doomed, hand, last, kept, t)
    fi;
    endingDone = true
}

/* StationRegistry::UnregisterFactory(F) off the main thread: 0 must mean
   that no code of F's stations runs or will run. */
inline unregisterFactory(count, doomed, hand, kept, t) {
    atomic {
        printf("MSC: module unregisters F\n");
        count = 0;
        if
        :: st[S1] == MADE ->
            deferDisposal(S1, kept);
            if
            :: kept -> count++
            :: else -> eraseRecord(S1, doomed, hand)
            fi
        :: else -> skip
        fi;
        /* sRetired, then sDying */
        if
        :: st[S1] == RETIRED -> count++; REACH(10)
        :: else -> skip
        fi;
#ifndef FAULT_DYING_UNCOUNTED
        if
        :: dying[S1] -> count++; REACH(11)
        :: else -> skip
        fi;
#endif
    }
    endSection(doomed, hand, t);
    assert(count != 0 || st[S1] == GONE)
}

proctype Module() {
    byte n, h, t, doomed, count;
    bool hand, last, kept, got, retained;
    do
    :: break
    :: n < 2 ->
        n++;
        if
        :: disposeStation(A, doomed, hand, kept, t)
        :: disposeStation(B, doomed, hand, kept, t)
        :: atomic {
            st[S0] != MADE && st[S2] == UNREGISTERED ->
            /* StationRegistry::RegisterStation(A, null): the new station
               holds none of the old one's listeners */
            printf("MSC: module registers A again\n");
            st[S2] = MADE
           }
        :: unregisterFactory(count, doomed, hand, kept, t)
        :: atomic { printf("MSC: module acts on B\n"); holdForUse(B, h, got) };
            if
            :: got -> got = false; endHold(h, doomed, hand, last, kept, t)
            :: else -> skip
            fi
        :: !retained ->
            /* StationUtils::RetainStation(B) */
            atomic {
                printf("MSC: module retains B\n");
                retained = st[S1] == MADE;
                if
                :: retained -> retain[S1]++
                :: else -> skip
                fi
            }
        fi
    od;
    if
    :: retained ->
        /* StationUtils::ReleaseStation(B) */
        atomic {
            printf("MSC: module releases B\n");
            if
            :: st[S1] == MADE ->
                retain[S1]--;
                if
                :: retain[S1] == 0 && pend[S1] && holds[S1] == 0 ->
                    eraseRecord(S1, doomed, hand);
                    REACH(8)
                :: else -> skip
                fi
            :: else -> skip
            fi
        }
        endSection(doomed, hand, t)
    :: else -> skip
    fi;
    moduleDone = true
}

/* Terminate ends on every run, and every removal that waits is let through;
   checked with weak fairness. */
ltl live { <> terminated && [] (WAITING -> <> !WAITING) }
